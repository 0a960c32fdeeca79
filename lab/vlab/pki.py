"""Certificates of one lab run, made with the openssl command at `labctl up`, never committed.

ca.crt          the lab authority; it signs the VPN server and, on request, the portal
server.crt/key  the OpenVPN server (CN vpn.velmora.lab)
portal-self.*   the portal's HTTPS certificate, self-signed (the default: the client must decide
                whether to trust it)
portal-ca.*     the portal's HTTPS certificate from the lab authority
"""

from . import layout
from .netns import run

EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
SAN = "subjectAltName=DNS:%s,DNS:%s,IP:%s" % (layout.PORTAL_HOSTNAME, layout.VPN_HOSTNAME,
                                              layout.PORTAL_IP)


def _sign(pki, name, cn, extensions):
    run(["openssl", "req", "-new"] + EC + ["-keyout", str(pki / (name + ".key")),
         "-out", str(pki / (name + ".csr")), "-subj", "/O=Velmora Lab/CN=" + cn])
    ext = pki / (name + ".ext")
    ext.write_text("\n".join(extensions) + "\n")
    run(["openssl", "x509", "-req", "-in", str(pki / (name + ".csr")), "-CA", str(pki / "ca.crt"),
         "-CAkey", str(pki / "ca.key"), "-CAcreateserial", "-days", "365", "-sha256",
         "-extfile", str(ext), "-out", str(pki / (name + ".crt"))])
    (pki / (name + ".csr")).unlink()
    ext.unlink()


def make(pki):
    pki.mkdir(mode=0o700, parents=True, exist_ok=True)
    run(["openssl", "req", "-x509"] + EC + ["-keyout", str(pki / "ca.key"), "-out",
        str(pki / "ca.crt"), "-days", "365", "-sha256", "-subj", "/O=Velmora Lab/CN=Velmora Lab CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    _sign(pki, "server", layout.VPN_HOSTNAME,
          ["basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature,keyAgreement",
           "extendedKeyUsage=serverAuth", SAN])
    _sign(pki, "portal-ca", layout.PORTAL_HOSTNAME,
          ["basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature,keyAgreement",
           "extendedKeyUsage=serverAuth", SAN])
    run(["openssl", "req", "-x509"] + EC + ["-keyout", str(pki / "portal-self.key"), "-out",
        str(pki / "portal-self.crt"), "-days", "365", "-sha256",
        "-subj", "/O=Velmora Lab/CN=" + layout.PORTAL_HOSTNAME,
        "-addext", "basicConstraints=critical,CA:FALSE", "-addext", "extendedKeyUsage=serverAuth",
        "-addext", SAN])
    for key in pki.glob("*.key"):
        key.chmod(0o600)
