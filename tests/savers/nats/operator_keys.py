#!/usr/bin/python3
"""Makes an operator's keys and JWTs for a nats-server in operator mode, as nsc would.

Writes into FOLDER: operator.conf (to include in the server's config: the operator, its
system account and an account with JetStream, preloaded into a memory resolver), user.creds
(a user of that account) and stranger.creds (a well-formed user of an account the server does
not know). The keys are new at every run. PyNaCl (Debian: python3-nacl) signs.
"""
import base64
import hashlib
import json
import os
import sys
import time

import nacl.signing

OPERATOR, ACCOUNT, USER, SEED = 14 << 3, 0, 20 << 3, 18 << 3


def crc16(data):
    """CRC-16/XMODEM, which an NKey ends with (little-endian)."""
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def base32(data):
    return base64.b32encode(data).decode().rstrip("=")


def checked(raw):
    return base32(raw + crc16(raw).to_bytes(2, "little"))


class Key:
    def __init__(self, prefix):
        self.prefix = prefix
        self.signer = nacl.signing.SigningKey.generate()

    def public(self):
        return checked(bytes([self.prefix]) + bytes(self.signer.verify_key))

    def seed(self):
        head = bytes([SEED | (self.prefix >> 5), (self.prefix & 31) << 3])
        return checked(head + bytes(self.signer))


def base64url(data):
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def jwt(issuer, subject, name, claims):
    body = {"iat": int(time.time()), "iss": issuer.public(), "sub": subject, "name": name,
            "nats": claims}
    body["jti"] = base32(hashlib.sha256(json.dumps(body, sort_keys=True).encode()).digest())
    signed = (base64url(json.dumps({"typ": "JWT", "alg": "ed25519-nkey"}).encode()) + "." +
              base64url(json.dumps(body).encode()))
    return signed + "." + base64url(issuer.signer.sign(signed.encode()).signature)


def write_private(path, text):
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w") as out:
        out.write(text)


def creds(account, user):
    token = jwt(account, user.public(), "app",
                {"type": "user", "version": 2, "pub": {}, "sub": {}, "subs": -1, "data": -1,
                 "payload": -1})
    return ("-----BEGIN NATS USER JWT-----\n%s\n------END NATS USER JWT------\n\n"
            "-----BEGIN USER NKEY SEED-----\n%s\n------END USER NKEY SEED------\n"
            % (token, user.seed()))


def main(folder):
    operator, system, account = Key(OPERATOR), Key(ACCOUNT), Key(ACCOUNT)
    limits = {"subs": -1, "data": -1, "payload": -1, "imports": -1, "exports": -1,
              "wildcards": True, "conn": -1, "leaf": -1}
    stores = dict(limits, mem_storage=-1, disk_storage=-1, streams=-1, consumer=-1)
    operator_jwt = jwt(operator, operator.public(), "operator",
                       {"type": "operator", "version": 2, "system_account": system.public()})
    system_jwt = jwt(operator, system.public(), "SYS",
                     {"type": "account", "version": 2, "limits": limits})
    account_jwt = jwt(operator, account.public(), "APP",
                      {"type": "account", "version": 2, "limits": stores})
    with open(os.path.join(folder, "operator.conf"), "w") as out:
        out.write('operator: "%s"\nresolver: MEMORY\nresolver_preload: {\n'
                  '  %s: "%s"\n  %s: "%s"\n}\nsystem_account: %s\n'
                  % (operator_jwt, account.public(), account_jwt, system.public(), system_jwt,
                     system.public()))
    write_private(os.path.join(folder, "user.creds"), creds(account, Key(USER)))
    write_private(os.path.join(folder, "stranger.creds"), creds(Key(ACCOUNT), Key(USER)))


if __name__ == "__main__":
    main(sys.argv[1])
