// Implementation of folders.h.
