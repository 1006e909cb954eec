"""What the make_corpus.py scripts of the fuzz targets share: writing a
corpus folder afresh, and a small PKI made with the openssl tool for the
targets that need signatures, certificates or keys.

Every key and certificate is made fresh in a scratch folder; the scripts
copy into the tree what their targets read (an anchor, a recipient key).
"""
import os
import subprocess
import tempfile


class Pki:
    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="velk-seed-pki-")
        self.dir = self._dir.name

    def path(self, name):
        return os.path.join(self.dir, name)

    def sh(self, *args, stdin=None):
        return subprocess.run(list(args), cwd=self.dir, check=True, input=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def root(self, name, key="rsa:2048"):
        """A self-signed authority: NAME.key, NAME.pem, NAME.der."""
        self.sh("openssl", "req", "-x509", "-newkey", key, "-nodes", "-keyout", name + ".key",
                "-out", name + ".pem", "-subj", "/CN=" + name + "/O=Velk Fuzz", "-days", "7300",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.sh("openssl", "x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der")

    def issue(self, name, ca, extensions, key="rsa:2048"):
        """A certificate issued by CA with the extension lines given (one
        per line, as in an extfile): NAME.key, NAME.pem, NAME.der."""
        with open(self.path(name + ".ext"), "w") as f:
            f.write(extensions + "\n")
        self.sh("openssl", "req", "-newkey", key, "-nodes", "-keyout", name + ".key", "-out",
                name + ".csr", "-subj", "/CN=" + name + "/O=Velk Fuzz")
        self.sh("openssl", "x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey",
                ca + ".key", "-CAcreateserial", "-days", "7300", "-extfile", name + ".ext",
                "-out", name + ".pem")
        self.sh("openssl", "x509", "-in", name + ".pem", "-outform", "DER", "-out", name + ".der")

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return name


def write_seed(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def fresh_folder(folder):
    """Empties (or makes) a corpus folder."""
    if os.path.isdir(folder):
        for entry in os.listdir(folder):
            os.remove(os.path.join(folder, entry))
    os.makedirs(folder, exist_ok=True)
