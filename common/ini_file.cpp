// Implementation of ini_file.h.
