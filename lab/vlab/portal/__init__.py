"""The lab portal: generation "2" pages over HTTPS, generation "1" pages and the information requests in the tunnel."""
