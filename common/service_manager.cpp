// Implementation of service_manager.h.
