"""Release keys and the signatures of the manifests, through the openssl
command."""

import os
import re
import subprocess
import tempfile

from .common import Failure, SIG


# The DER SubjectPublicKeyInfo of an ECDSA P-256 key starts so; the
# uncompressed point (65 bytes) follows.
P256_KEY_INFO = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")
PUBLIC_KEY_BLOCK = re.compile(r"-----BEGIN PUBLIC KEY-----[A-Za-z0-9+/=\s]*-----END PUBLIC KEY-----")


def openssl(*args, data=None):
    try:
        return subprocess.run(["openssl", *args], input=data, capture_output=True, check=False)
    except FileNotFoundError:
        raise Failure("signing needs the openssl command") from None


def public_keys_in(text, what):
    """The PEM blocks of the ECDSA P-256 public keys in text; refuses any other."""
    blocks = PUBLIC_KEY_BLOCK.findall(text)
    if not blocks:
        raise Failure(f"{what} holds no PEM block \"PUBLIC KEY\"")
    for index, block in enumerate(blocks, 1):
        der = openssl("ec", "-pubin", "-conv_form", "uncompressed", "-outform", "DER",
                      data=block.encode())
        if der.returncode or len(der.stdout) != 91 or not der.stdout.startswith(P256_KEY_INFO):
            raise Failure(f"{what}: key {index} is not an ECDSA P-256 (prime256v1) key")
    return blocks


def read_public_keys(path):
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            text = f.read()
    except OSError as e:
        raise Failure(f"read {path}: {e.strerror}") from None
    if "PRIVATE KEY" in text:
        raise Failure(f"{path} holds a private key; give the public keys")
    return public_keys_in(text, path)


def signing_key_public_half(path):
    """The public key of the private signing key, after checking its kind."""
    public = openssl("pkey", "-in", path, "-pubout")
    if public.returncode:
        why = (public.stderr.decode(errors="replace").strip().splitlines() or [""])[0]
        raise Failure(f"--sign-key {path}: not a private key openssl can read: {why}")
    return public_keys_in(public.stdout.decode(), f"--sign-key {path}")


def sign_file(key, path):
    """What a signed launcher checks: DER ECDSA over SHA-256 of the exact bytes."""
    result = openssl("dgst", "-sha256", "-sign", key, "-out", path + SIG, path)
    if result.returncode:
        raise Failure(f"signing {path} failed: {result.stderr.decode(errors='replace').strip()}")


def signature_problem(body, signature, public_keys):
    """None when one of the keys verifies the signature of body, else why not."""
    with tempfile.TemporaryDirectory(prefix="release-sig-") as scratch:
        body_path, sig_path = os.path.join(scratch, "body"), os.path.join(scratch, "sig")
        for path, data in ((body_path, body), (sig_path, signature)):
            with open(path, "wb") as f:
                f.write(data)
        for index, key in enumerate(public_keys):
            key_path = os.path.join(scratch, f"key-{index}.pem")
            with open(key_path, "w") as f:
                f.write(key + "\n")
            if openssl("dgst", "-sha256", "-verify", key_path, "-signature", sig_path,
                       body_path).returncode == 0:
                return None
    return "the signature is not valid for any of the public keys"


def signature_refused(source, name, body, public_keys, problems, consequence):
    """Whether a signed launcher refuses the manifest, after adding why."""
    if public_keys is None:
        return False
    signature, missing = source.read(name + SIG)
    why = missing or signature_problem(body, signature, public_keys)
    if why:
        problems.append(f"{name}: signature: {why}; {consequence}")
    return why is not None
