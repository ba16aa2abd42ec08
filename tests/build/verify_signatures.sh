#!/bin/sh
# Checks the Authenticode signatures of the built Windows programs with
# osslsigncode, as a customer's Windows would judge them, and that a change to a
# signed file is caught.
#   verify_signatures.sh OSSLSIGNCODE OPENSSL CERT CAFILE WORKDIR PROGRAM...
# CERT is the signing certificate the build used: each program's signer must be
# reported with its subject. CAFILE holds the certificates trusted as roots (the
# test certificate itself, for a build that made one).
set -eu
osslsigncode=$1 openssl=$2 cert=$3 cafile=$4 work=$5
shift 5
subject=$("$openssl" x509 -in "$cert" -noout -subject -nameopt compat | sed 's/^subject=//')
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$work"
mkdir -p "$work"

# verify FILE: osslsigncode's report on FILE in $report, its exit status returned.
verify() {
    report=$work/report.txt
    "$osslsigncode" verify -CAfile "$cafile" -in "$1" >"$report" 2>&1
}

for program in "$@"; do
    name=$(basename "$program")
    if ! verify "$program" || ! grep -qx 'Signature verification: ok' "$report"; then
        fail "$name does not verify"; sed 's/^/    /' "$report"; continue
    fi
    # The first signer named in the report is the signature's own signer.
    signer=$(sed -n 's/^[[:space:]]*Subject: //p' "$report" | head -n 1)
    [ "$signer" = "$subject" ] || fail "$name is signed by \"$signer\", not by \"$subject\""
    echo "$name: signed by $signer"

    # One byte changed in the middle of the signed content.
    size=$(wc -c <"$program")
    cp "$program" "$work/changed.exe"
    byte=$(od -An -tu1 -j $((size / 2)) -N1 "$program" | tr -d ' ')
    printf "$(printf '\\%03o' $(((byte + 1) % 256)))" |
        dd of="$work/changed.exe" bs=1 seek=$((size / 2)) conv=notrunc 2>/dev/null
    if verify "$work/changed.exe"; then fail "$name with one byte changed still verifies"; fi

    # A configuration trailer (serverUrl only) appended after signing lies outside
    # the signature's certificate table, which must end the file.
    cp "$program" "$work/trailer.exe"
    body='{"serverUrl":"https://support.example"}'
    { printf '%s' "$body"; printf "$(printf '\\%03o' ${#body})\\000\\000\\000VKCFG1\\000\\000"; } >>"$work/trailer.exe"
    if verify "$work/trailer.exe"; then
        fail "$name with a trailer appended verifies: the documented measurement no longer holds"
    fi
done
[ "$failures" -eq 0 ]
