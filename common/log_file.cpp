// Implementation of log_file.h.
