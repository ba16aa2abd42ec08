#!/usr/bin/env bash
# Writes a C++ header of release-signature fixtures, made with the OpenSSL command
# line of the build machine so that both builds check the same signatures: two
# throw-away P-256 key pairs, a file signed by each, and keys that must be refused.
# With them, the build's own release public key and, when the build made that key
# itself, a signature by its private half, for the test of the compiled key.
# The keys live only in the build tree; nothing made here is committed.
#   make-release-fixtures.sh OUT_HEADER WORK_DIR RELEASE_PUBLIC_PEM [RELEASE_PRIVATE_PEM]
set -euo pipefail
out=$1
work=$2
release_public=$3
release_private=${4:-}
rm -rf "$work"
mkdir -p "$work"
cd "$work"

hex() { od -An -v -tx1 | tr -d ' \n'; }
point() { openssl pkey -pubin -in "$1" -outform DER | tail -c 65 | hex; }
# r and s from the DER signature, each as 64 hexadecimal digits.
raw_signature() {
  openssl asn1parse -inform DER -in "$1" | sed -n 's/.*INTEGER *:\([0-9A-F]*\)$/\1/p' | while read -r n; do
    n=$(echo "$n" | sed 's/^0*//' | tr 'A-F' 'a-f')
    printf '%64s' "$n" | tr ' ' 0
  done
}
c_string() { printf 'R"velkor(%s)velkor"' "$(cat "$1")"; }

for name in a b; do
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $name.pem 2>/dev/null
  openssl pkey -in $name.pem -pubout -out $name.pub.pem
done
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 2>/dev/null | openssl pkey -pubout -out p384.pub.pem
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null | openssl pkey -pubout -out rsa.pub.pem
openssl ecparam -name prime256v1 -param_enc explicit -genkey -noout 2>/dev/null | openssl pkey -pubout -out explicit.pub.pem
printf 'VelkorDrivers.exe, a release build\n' >file
for name in a b; do openssl dgst -sha256 -sign $name.pem -out $name.sig.der file; done
cp "$release_public" release.pub.pem
release_signature=
if [[ -n $release_private ]]; then
  openssl dgst -sha256 -sign "$release_private" -out release.sig.der file
  release_signature=$(raw_signature release.sig.der)
fi

{
  echo '#pragma once'
  echo '// Made by tests/support/make-release-fixtures.sh at build time; see there.'
  echo '#include <string_view>'
  echo 'namespace velkor::test::release {'
  echo "inline constexpr std::string_view signedFile = \"VelkorDrivers.exe, a release build\\n\";"
  for name in a b; do
    echo "inline constexpr std::string_view key_${name} = \"$(point $name.pub.pem)\";"
    echo "inline constexpr std::string_view signature_${name} = \"$(raw_signature $name.sig.der)\";"
  done
  echo "inline constexpr std::string_view pem_a = $(c_string a.pub.pem);"
  echo "inline constexpr std::string_view pem_p384 = $(c_string p384.pub.pem);"
  echo "inline constexpr std::string_view pem_rsa = $(c_string rsa.pub.pem);"
  echo "inline constexpr std::string_view pem_explicit = $(c_string explicit.pub.pem);"
  echo "inline constexpr std::string_view pem_private_a = $(c_string a.pem);"
  echo "inline constexpr std::string_view buildReleasePem = $(c_string release.pub.pem);"
  echo "// Empty when the build was given its release key (no private half to sign with)."
  echo "inline constexpr std::string_view buildReleaseSignature = \"$release_signature\";"
  echo '} // namespace velkor::test::release'
} >"$out.tmp"
mv "$out.tmp" "$out"
