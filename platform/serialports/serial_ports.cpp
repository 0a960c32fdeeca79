// Implementation of serial_ports.h.
