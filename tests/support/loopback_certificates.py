"""A test CA and a server certificate it signed for 127.0.0.1 and localhost (and any further
addresses asked for), made with the openssl command-line tool."""

import os
import subprocess


def make_certificates(folder, addresses=()):
    """Writes ca.pem, server.pem and server.key (and openssl's working files) into `folder`; the
    server certificate also names the IP `addresses`."""

    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Lecternix Test CA")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(folder, "server.ext"), "w") as ext:
        names = "".join(f",IP:{address}" for address in addresses)
        ext.write(f"subjectAltName=IP:127.0.0.1,DNS:localhost{names}\n"
                  "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
