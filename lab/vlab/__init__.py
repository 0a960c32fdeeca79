"""The Velmora lab: a portal world in network namespaces (see lab/README.md)."""
