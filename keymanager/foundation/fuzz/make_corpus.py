#!/usr/bin/env python3
"""Writes the seed corpora of the foundation's fuzz targets into corpus/.

Run from anywhere; it replaces corpus/<target>/ with small well-formed and
borderline inputs of each decoder. Fixed random seed: the output is stable,
except for the certificates, CRLs and signatures, which are made with fresh
keys by python3-cryptography (and the openssl tool for SM2).
"""
import base64
import os
import random
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(17)


def rand(n):
    return bytes(rng.getrandbits(8) for _ in range(n))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def der(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    elif n < 0x100:
        head = bytes([0x81, n])
    else:
        head = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + head + content


def der_uint(value):
    v = value.lstrip(b"\0") or b"\0"
    if v[0] & 0x80:
        v = b"\0" + v
    return der(0x02, v)


def sm2_blob(cipher):
    x, y, h = rand(32), rand(32), rand(32)
    return bytes(32) + x + bytes(32) + y + h + struct.pack("<I", len(cipher)) + cipher


def sm2_cipher_der(cipher, xlen=32):
    return der(0x30, der_uint(rand(xlen)) + der_uint(rand(32)) + der(0x04, rand(32)) + der(0x04, cipher))


def capacity(n):
    return struct.pack(">H", n)


def base64_seeds():
    t = "foundation_base64"
    for i, raw in enumerate([b"", b"a", b"ab", b"abc", rand(20), rand(100)]):
        text = base64.b64encode(raw)
        write(t, f"plain{i}", bytes([len(raw) + 1]) + text)
    write(t, "lines", bytes([64]) + b"QUJD\r\nREVG\nR0g=")
    write(t, "blanks", bytes([64]) + b"QU JD\tREVG")
    write(t, "foreign", bytes([64]) + b"QUJD*REVG")
    write(t, "padding_inside", bytes([64]) + b"QQ==QUJD")
    write(t, "small_capacity", bytes([2]) + base64.b64encode(rand(30)))
    write(t, "high_bytes", bytes([64]) + b"QUJD\xc3\xa9\xff")


def code_page_seeds():
    t = "foundation_code_page"
    samples = {
        "ascii": "plain text".encode(),
        "utf8": "证书 Zertifikat ключ".encode(),
        "gbk": "证书管理".encode("gbk"),
        "invalid_utf8": b"\xc3\x28\xa0\xa1\xe2\x28\xa1\xf0\x28\x8c\xbc\xff",
        "truncated": "证".encode()[:2],
        "surrogates": "\ud83d".encode("utf-16-le", "surrogatepass") + "a\U0001F600".encode("utf-16-le"),
    }
    for name, data in samples.items():
        for cp in range(3):
            write(t, f"{name}_{cp}", bytes([cp]) + data)


def sm2_seeds():
    t = "foundation_sm2_forms"
    for n in (1, 16, 17, 18, 32, 100):
        blob = sm2_blob(rand(n))
        write(t, f"raw_{n}", b"\0" + capacity(97 + n) + blob)
        write(t, f"raw_{n}_short", b"\0" + capacity(97 + n - 1) + blob)
        normal = b"\x04" + blob[32:64] + blob[96:128] + blob[128:160] + blob[164:]
        write(t, f"normal_{n}", b"\1" + capacity(164 + n) + normal)
        write(t, f"der_{n}", b"\2" + capacity(164 + n) + sm2_cipher_der(rand(n)))
    write(t, "raw_zero_len", b"\0" + capacity(200) + sm2_blob(b"")[:164])
    write(t, "raw_len_too_big", b"\0" + capacity(200) + sm2_blob(rand(4))[:160] + struct.pack("<I", 0xFFFFFFFF) + rand(4))
    # Peers' forms with a sign byte before a coordinate.
    write(t, "normal_115", b"\1" + capacity(300) + b"\x04" + b"\0" + rand(32) + b"\0" + rand(32) + rand(32) + rand(16))
    write(t, "normal_114", b"\1" + capacity(300) + b"\x04" + b"\0" + b"\x80" + rand(31) + rand(32) + rand(32) + rand(17))
    write(t, "der_x64", b"\2" + capacity(300) + sm2_cipher_der(rand(16), xlen=64))
    write(t, "der_x65", b"\2" + capacity(300) + sm2_cipher_der(rand(16), xlen=65))
    write(t, "der_long_form", b"\2" + capacity(600) + sm2_cipher_der(rand(300)))
    write(t, "der_trailing", b"\2" + capacity(300) + sm2_cipher_der(rand(16)) + b"\0")
    for name, r, s in (("sig", rand(32), rand(32)), ("sig_high", b"\x80" + rand(31), b"\xff" * 32),
                       ("sig_short", b"\1", b"\0"), ("sig_64", rand(64), rand(64))):
        write(t, name, b"\3\0\0" + der(0x30, der_uint(r) + der_uint(s)))
    write(t, "sig_indefinite", b"\3\0\0" + b"\x30\x80\x02\x01\x01\x02\x01\x01\0\0")


def envelope_seeds():
    t = "foundation_envelope"
    for length in (0, 3, 4, 97, 98, 113, 128, 140, 145, 166, 196, 256, 268, 300):
        key = (b"\x04" if length in (113,) else b"\x30") + rand(max(length - 1, 0)) if length else b""
        write(t, f"len_{length}", struct.pack("<I", length) + key[:length] + rand(24))
    wrapped = sm2_cipher_der(rand(16))
    write(t, "sm2_der_key", struct.pack("<I", len(wrapped)) + wrapped + rand(32))
    write(t, "short_key", struct.pack("<I", 200) + rand(50))
    write(t, "short_header", b"\x80\0")


def pki():
    """A small PKI: an RSA authority, its leaves (RSA, EC, long names and
    every extension the key manager reads) and an SM2 certificate."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, rsa
    from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID, AuthorityInformationAccessOID

    now = datetime.datetime(2026, 1, 1)
    ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Fuzz CA"),
                         x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Test")])

    def build(subject, key, issuer_name, signer, serial, extensions, days=3650):
        b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name)
             .public_key(key.public_key()).serial_number(serial)
             .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=days)))
        for ext, critical in extensions:
            b = b.add_extension(ext, critical=critical)
        return b.sign(signer, hashes.SHA256())

    ca = build(ca_name, ca_key, ca_name, ca_key, 1,
               [(x509.BasicConstraints(ca=True, path_length=None), True),
                (x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), False)])
    point = "ldap://127.0.0.1:1/CN=FuzzCRL,O=Test?certificateRevocationList?base"
    full_ext = [
        (x509.BasicConstraints(ca=False, path_length=None), False),
        (x509.KeyUsage(True, True, False, False, False, False, False, False, False), True),
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH, ExtendedKeyUsageOID.EMAIL_PROTECTION,
                                ExtendedKeyUsageOID.CODE_SIGNING]), False),
        (x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), False),
        (x509.CRLDistributionPoints([x509.DistributionPoint([x509.UniformResourceIdentifier(point)],
                                                            None, None, None)]), False),
        (x509.AuthorityInformationAccess([x509.AccessDescription(
            AuthorityInformationAccessOID.CA_ISSUERS, x509.UniformResourceIdentifier("http://ca.test/ca.cer"))]), False),
        (x509.UnrecognizedExtension(x509.ObjectIdentifier("2.16.840.1.113730.1.1"), b"\x03\x02\x05\xa0"), False),
        (x509.UnrecognizedExtension(x509.ObjectIdentifier("1.2.3.4"), b"\x0c\x05hello"), False),
    ]
    leaves = {}
    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    names = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "证书 leaf"),
                       x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Test"),
                       x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, "Unit"),
                       x509.NameAttribute(NameOID.COUNTRY_NAME, "CN"),
                       x509.NameAttribute(NameOID.EMAIL_ADDRESS, "leaf@test"),
                       x509.NameAttribute(NameOID.TITLE, "T")])
    leaves["rsa_all_extensions"] = build(names, rsa_key, ca_name, ca_key, 0x1234,
                                         full_ext + [(x509.SubjectKeyIdentifier.from_public_key(rsa_key.public_key()), False)])
    ec_key = ec.generate_private_key(ec.SECP256R1())
    leaves["ec_plain"] = build(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "ec")]), ec_key, ca_name, ca_key, 7, [])
    long_point = "ldap://127.0.0.1:1/CN=" + "x" * 300 + ",O=Test?certificateRevocationList?base"
    leaves["long_point"] = build(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "lp")]), ec_key, ca_name, ca_key, 8,
                                 [(x509.CRLDistributionPoints([x509.DistributionPoint(
                                     [x509.UniformResourceIdentifier(long_point)], None, None, None)]), False)])
    leaves["expired"] = build(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "old")]), ec_key, ca_name, ca_key, 9,
                              [], days=1)
    leaves["ca"] = ca
    der = {k: v.public_bytes(serialization.Encoding.DER) for k, v in leaves.items()}
    # SM2 through the openssl tool, when it can make one.
    import subprocess
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        key, crt = os.path.join(d, "k.pem"), os.path.join(d, "c.der")
        ok = subprocess.run(["openssl", "genpkey", "-algorithm", "SM2", "-out", key], capture_output=True).returncode == 0
        ok = ok and subprocess.run(["openssl", "req", "-new", "-x509", "-key", key, "-sm3", "-subj", "/CN=sm2/O=Test",
                                    "-days", "3650", "-outform", "DER", "-out", crt], capture_output=True).returncode == 0
        if ok:
            with open(crt, "rb") as f:
                der["sm2"] = f.read()
    return ca_key, ca, ca_name, rsa_key, leaves["rsa_all_extensions"], der


def certificate_seeds(der):
    t = "foundation_certificate"
    for name, data in der.items():
        write(t, name, data)
    write(t, "cut", der["rsa_all_extensions"][:200])
    write(t, "trailing", der["ec_plain"] + b"\0\0")


def crl_seeds(ca_key, ca_name):
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    t = "foundation_crl"
    now = datetime.datetime.utcnow()

    def crl(revoked, next_update=datetime.timedelta(days=7), delta=None):
        b = (x509.CertificateRevocationListBuilder().issuer_name(ca_name)
             .last_update(now - datetime.timedelta(days=3)).next_update(now + next_update))
        for serial in revoked:
            b = b.add_revoked_certificate(x509.RevokedCertificateBuilder().serial_number(serial)
                                          .revocation_date(now - datetime.timedelta(days=4)).build())
        b = b.add_extension(x509.CRLNumber(5), critical=False)
        if delta is not None:
            b = b.add_extension(x509.DeltaCRLIndicator(delta), critical=True)
        return b.sign(ca_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)

    empty, revoked, stale = crl([]), crl([3, 0x1234, 99]), crl([0x1234], next_update=-datetime.timedelta(days=1))
    delta = crl([0x1234], delta=4)
    for flags in (0x00, 0x01, 0x0D):
        write(t, f"empty_{flags:02x}", bytes([flags]) + empty)
        write(t, f"revoked_{flags:02x}", bytes([flags]) + revoked)
        write(t, f"stale_{flags:02x}", bytes([flags]) + stale)
    write(t, "full_and_delta", bytes([0x03]) + empty + delta)
    write(t, "future_clock", bytes([0x09]) + revoked)
    write(t, "epoch_clock", bytes([0x05]) + revoked)
    write(t, "not_a_crl", bytes([0x01]) + b"\x30\x03\x02\x01\x01")


def pkcs7_seeds(signer_key, signer_cert, ca_key):
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.serialization import pkcs7
    t = "foundation_pkcs7"
    for name, options in (("attached", []), ("detached", [pkcs7.PKCS7Options.DetachedSignature]),
                          ("no_attributes", [pkcs7.PKCS7Options.NoAttributes]),
                          ("no_certs", [pkcs7.PKCS7Options.NoCerts])):
        for digest in (hashes.SHA256(), hashes.SHA512()):
            data = (pkcs7.PKCS7SignatureBuilder().set_data(b"signed content " + rand(20))
                    .add_signer(signer_cert, signer_key, digest).sign(serialization.Encoding.DER, options))
            write(t, f"{name}_{digest.name}", data)
    write(t, "p1_rsa", rand(256))
    write(t, "sm2_raw", rand(64))
    write(t, "sm2_der", der(0x30, der_uint(b"\x80" + rand(31)) + der_uint(rand(32))))
    write(t, "short", b"\x30\x80")
    # Signed data without its content field: found by fuzzing.
    write(t, "signed_without_content", bytes.fromhex("300b06092a864886f70d010702"))


def enveloped_data_seeds():
    t = "foundation_enveloped_data"
    write(t, "rsa_128", rand(128))
    write(t, "rsa_256", rand(256))
    write(t, "sm2_raw", sm2_blob(rand(16)))
    write(t, "sm2_normal", b"\x04" + rand(32) + rand(32) + rand(32) + rand(16))
    write(t, "sm2_der", sm2_cipher_der(rand(16)))
    write(t, "pkcs7_like", der(0x30, der(0x06, bytes.fromhex("2a864886f70d010703")) + rand(40)))
    write(t, "short", b"\x30\x01")
    write(t, "empty", b"")


if __name__ == "__main__":
    shutil.rmtree(os.path.join(HERE, "corpus"), ignore_errors=True)
    base64_seeds()
    code_page_seeds()
    sm2_seeds()
    envelope_seeds()
    enveloped_data_seeds()
    ca_key, ca, ca_name, leaf_key, leaf, certs = pki()
    certificate_seeds(certs)
    crl_seeds(ca_key, ca_name)
    pkcs7_seeds(leaf_key, leaf, ca_key)
