// Implementation of registry.h.
