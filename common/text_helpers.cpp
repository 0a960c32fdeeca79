// Implementation of text_helpers.h.
