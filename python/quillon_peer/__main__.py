"""Command line of the companion: `python -m quillon_peer --help`."""

import argparse
import json
import os
import sys

from . import RECORD_MASK, decode_record, load_private_pem, make_key_pair, private_pem, public_pem, sign_payload


def keygen(args):
    os.makedirs(args.folder, exist_ok=True)
    key = make_key_pair()
    private_path = os.path.join(args.folder, "private.pem")
    public_path = os.path.join(args.folder, "public.pem")
    # The private key is created readable by its owner alone.
    fd = os.open(private_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(private_pem(key))
    with open(public_path, "wb") as f:
        f.write(public_pem(key))
    print(public_path)
    return 0


def sign(args):
    with open(args.key, "rb") as f:
        key = load_private_pem(f.read())
    if args.json in (None, "-"):
        value = json.load(sys.stdin)
    else:
        with open(args.json, encoding="utf-8") as f:
            value = json.load(f)
    json.dump(sign_payload(key, value), sys.stdout)
    sys.stdout.write("\n")
    return 0


def decode(args):
    encoded = sys.stdin.read().strip() if args.record in (None, "-") else args.record
    json.dump(decode_record(encoded, mask=args.mask), sys.stdout, ensure_ascii=False)
    sys.stdout.write("\n")
    return 0


def mask_value(text):
    value = int(text, 0)
    if not 0 <= value <= 255:
        raise argparse.ArgumentTypeError("a mask is a byte value, 0 to 255")
    return value


def parser():
    top = argparse.ArgumentParser(prog="python -m quillon_peer",
                                  description="The other side of quillon's formats.")
    commands = top.add_subparsers(dest="command", metavar="command")
    commands.required = True

    p = commands.add_parser("keygen", help="make a P-256 key pair: private.pem (mode 0600) and public.pem")
    p.add_argument("folder", help="folder for the two files (made if missing; existing keys are not replaced)")
    p.set_defaults(run=keygen)

    p = commands.add_parser("sign", help="sign a JSON value into a payload record that rest_decrypt accepts")
    p.add_argument("--key", required=True, help="the private key, PEM")
    p.add_argument("json", nargs="?", help="file holding the JSON value (default: standard input)")
    p.set_defaults(run=sign)

    p = commands.add_parser("decode-record", help="decode a record that encode_signature wrote")
    p.add_argument("record", nargs="?", help="the Base64 text (default: standard input)")
    p.add_argument("--mask", type=mask_value, default=RECORD_MASK,
                   help="record mask (default: this build's, %d)" % RECORD_MASK)
    p.set_defaults(run=decode)
    return top


def main(argv=None):
    args = parser().parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
