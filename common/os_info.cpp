// Implementation of os_info.h.
