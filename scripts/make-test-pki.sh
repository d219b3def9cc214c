#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes a small certificate authority and agent certificates for TLS pipes and agents, for
# tests and for trying the agent out; never for production use.
#
# Usage: scripts/make-test-pki.sh DIR [NAME[=EID] ...]
#
# In DIR (made if missing, mode 0700; refused if it already holds a CA):
#   ca.crt, ca.key                  the test CA
#   NAME.crt, NAME.key, NAME.eid    for each NAME (default: agent-a agent-b), a certificate
#                                   signed by the CA that names the EID (given, or a fresh
#                                   random one) as the URI subject alternative name
#                                   urn:xrw:eid:<eid>, valid for clients and servers
#   expired.crt/.key/.eid           signed by the CA, but valid only in January 2020
#   noeid.crt/.key                  signed by the CA, naming no EID
#   foreign-ca.crt/.key             a second, unrelated CA
#   foreign.crt/.key/.eid           signed by the foreign CA
# Keys are EC P-256, unencrypted, mode 0600. Needs the openssl command.
set -euo pipefail

if [ $# -lt 1 ] || [ -z "$1" ]; then
  echo "usage: $0 DIR [NAME[=EID] ...]" >&2
  exit 2
fi
dir=$1
shift
names=("$@")
if [ ${#names[@]} -eq 0 ]; then names=(agent-a agent-b); fi

command -v openssl >/dev/null || { echo "make-test-pki: the openssl command is missing" >&2; exit 1; }
if [ -e "$dir/ca.crt" ] || [ -e "$dir/ca.key" ]; then
  echo "make-test-pki: $dir already holds a CA; not overwriting it" >&2
  exit 1
fi
umask 077
mkdir -p -- "$dir"
chmod 0700 -- "$dir"
dir=$(cd -- "$dir" && pwd)
work=$(mktemp -d "$dir/.work.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

eid_pattern='^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'

new_eid() {
  tr 'A-F' 'a-f' </proc/sys/kernel/random/uuid
}

# make_ca NAME SUBJECT: a self-signed CA in NAME.crt / NAME.key and its openssl ca state.
make_ca() {
  local name=$1 subject=$2
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$dir/$name.key" -out "$dir/$name.crt" -days 3650 -subj "$subject" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  mkdir -p "$work/$name.certs"
  : >"$work/$name.index"
  openssl rand -hex 16 >"$work/$name.serial"
  cat >"$work/$name.cnf" <<CNF
[ca]
default_ca = signer
[signer]
database = $work/$name.index
new_certs_dir = $work/$name.certs
serial = $work/$name.serial
certificate = $dir/$name.crt
private_key = $dir/$name.key
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
[any_name]
commonName = supplied
[agent]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth,clientAuth
subjectAltName = \${ENV::XRW_PKI_SAN}
[plain]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth,clientAuth
CNF
}

# make_cert CA NAME EID VALIDITY...: NAME.crt / NAME.key signed by CA; EID "-" names none.
make_cert() {
  local ca=$1 name=$2 eid=$3
  shift 3
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$dir/$name.key" -out "$work/$name.csr" -subj "/CN=xrw agent $name" \
    2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  local extensions=agent
  if [ "$eid" = - ]; then extensions=plain; fi
  XRW_PKI_SAN="URI:urn:xrw:eid:$eid" openssl ca -batch -notext -config "$work/$ca.cnf" \
    -extensions "$extensions" -in "$work/$name.csr" -out "$dir/$name.crt" "$@" \
    2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  if [ "$eid" != - ]; then echo "$eid" >"$dir/$name.eid" && chmod 0644 "$dir/$name.eid"; fi
  chmod 0600 "$dir/$name.key"
  chmod 0644 "$dir/$name.crt"
}

make_ca ca "/CN=XRW test CA"
make_ca foreign-ca "/CN=XRW foreign test CA"
chmod 0600 "$dir/ca.key" "$dir/foreign-ca.key"
chmod 0644 "$dir/ca.crt" "$dir/foreign-ca.crt"

for entry in "${names[@]}"; do
  name=${entry%%=*}
  eid=$(new_eid)
  if [ "$entry" != "$name" ]; then eid=${entry#*=}; fi
  if ! [[ $name =~ ^[A-Za-z0-9][A-Za-z0-9_-]*$ ]]; then
    echo "make-test-pki: bad name \"$name\" (letters, digits, - and _)" >&2
    exit 2
  fi
  if ! [[ $eid =~ $eid_pattern ]]; then
    echo "make-test-pki: bad EID \"$eid\" for $name (lower-case 8-4-4-4-12 hexadecimal)" >&2
    exit 2
  fi
  make_cert ca "$name" "$eid" -days 825
done
make_cert ca expired "$(new_eid)" -startdate 20200101000000Z -enddate 20200201000000Z
make_cert ca noeid - -days 825
make_cert foreign-ca foreign "$(new_eid)" -days 825
echo "make-test-pki: CA and certificates in $dir"
