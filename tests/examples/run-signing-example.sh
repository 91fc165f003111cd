#!/usr/bin/env bash
# Runs one of the signing examples of examples/ as a user runs it, on the SoftHSM2
# token made by tests/fixture/make-softhsm-token.sh, in Debian's OpenJDK 17 under
# -Xcheck:jni, and checks what it wrote with the verifier other people use:
#   cms  SignCms signs a binary file; openssl cms -verify accepts the signature with
#        the token's certificate as the only trust anchor, finds that certificate as
#        the signer, and rejects the signature over the file with one byte changed.
#   pdf  SignPdf signs a PDF made here with PDFBox; pdfsig reports an
#        adbe.pkcs7.detached signature by the token's certificate, valid, over the
#        whole document, and reports it invalid once a byte of the page's text,
#        inside the signed range, is changed.
#   xml  SignXml signs an XML document; xmlsec1 --verify accepts the enveloped
#        signature with the token's certificate as the only trust anchor, and
#        refuses it once a character of the signed text is changed. The signature
#        uses the algorithms asked for and carries the token's certificate.
#   xades SignXml --xades makes the same signature as XAdES-BES: xmlsec1 accepts both
#        references, the signed properties hold the signing time and the SHA-256 of
#        the token's certificate as openssl computes it, and a changed signing time
#        is refused.
# Each example must first refuse a wrong PIN, with status 1 and no file written.
# The CMS and XML examples name the token by slot, the PDF example by label.
#
# usage: run-signing-example.sh cms|pdf|xml|xades --classpath CP --test-classpath CP
#                               --library-dir DIR --fixture-dir DIR
set -euo pipefail

java=/usr/lib/jvm/java-17-openjdk-amd64/bin/java
usage="usage: run-signing-example.sh cms|pdf|xml|xades --classpath CP --test-classpath CP --library-dir DIR --fixture-dir DIR"
example=${1:-}
[ $# -gt 0 ] && shift
classpath=
test_classpath=
library_dir=
fixture_dir=
while [ $# -gt 0 ]; do
  case $1 in
    --classpath) classpath=$2; shift 2 ;;
    --test-classpath) test_classpath=$2; shift 2 ;;
    --library-dir) library_dir=$2; shift 2 ;;
    --fixture-dir) fixture_dir=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
case $example in cms | pdf | xml | xades) ;; *) echo "$usage" >&2; exit 2 ;; esac
if [ -z "$classpath" ] || [ -z "$test_classpath" ] || [ -z "$library_dir" ] || [ -z "$fixture_dir" ]; then
  echo "$usage" >&2
  exit 2
fi

skip() {
  echo "run-signing-example.sh: SKIPPED: $*" >&2
  exit 77
}
fail() {
  echo "run-signing-example.sh: FAILED: $*" >&2
  exit 1
}

[ -x "$java" ] || skip "$java not found (package openjdk-17-jdk-headless)"
command -v openssl >/dev/null 2>&1 || skip "openssl not found (package openssl)"
if [ "$example" = pdf ]; then
  command -v pdfsig >/dev/null 2>&1 || skip "pdfsig not found (package poppler-utils)"
fi
if [ "$example" = xml ] || [ "$example" = xades ]; then
  command -v xmlsec1 >/dev/null 2>&1 || skip "xmlsec1 not found (package xmlsec1)"
fi
[ -f "$fixture_dir/fixture.env" ] || skip "no token at $fixture_dir (make it with make-softhsm-token.sh)"

# shellcheck disable=SC1091
. "$fixture_dir/fixture.env"
export LD_LIBRARY_PATH=$KELVANE_MODULE_DIR

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# The provider's pairing memo goes here, not into the user's own cache.
export XDG_CACHE_HOME=$work/cache
openssl x509 -inform DER -in "$KELVANE_CERT0" -out token-cert.pem

# run_java PIN LOG CLASS ARG...: runs an example class with PIN in TOKEN_PIN, as the
# README shows, its output in LOG and shown; a JNI check warning stops the test.
# PDFBox keeps its font cache in the work directory, not in the user's home, so
# that no run leaves it behind for the next. Sets $code to the exit status.
run_java() {
  local pin=$1 log=$2
  shift 2
  code=0
  TOKEN_PIN=$pin "$java" -Xcheck:jni "-Djava.library.path=$library_dir" "-Dpdfbox.fontcache=$work" \
    -cp "$classpath" "$@" \
    </dev/null >"$log" 2>&1 || code=$?
  sed 's/^/  | /' "$log"
  if grep -q -e 'WARNING in native method' -e 'FATAL ERROR in native method' "$log"; then
    fail "the JVM reported a JNI check warning"
  fi
}

# Runs an example class with the token's PIN; a failure stops the test.
run_example() {
  run_java "$KELVANE_TEST_PIN" example.log "$@"
  [ "$code" -eq 0 ] || fail "$* exited with status $code"
}

# Runs an example class with a wrong PIN: it must fail with a message of its own
# and write nothing; OUTPUT is the file it was asked to write.
run_refused() {
  local output=$1
  shift
  run_java "wrong-$KELVANE_TEST_PIN" refused.log "$@"
  [ "$code" -eq 1 ] || fail "$* with a wrong PIN exited with status $code, not 1"
  grep -q "^${1##*.}: " refused.log || fail "$* with a wrong PIN printed no error of its own"
  [ ! -e "$output" ] || fail "$* with a wrong PIN wrote $output"
  echo "with a wrong PIN: refused, status 1, nothing written"
}

# Changes the byte at OFFSET of FILE in place (its lowest bit flipped).
flip_byte() {
  local file=$1 offset=$2 byte
  byte=$(od -An -tu1 -j "$offset" -N 1 "$file" | tr -d ' ')
  [ -n "$byte" ] || fail "$file has no byte at offset $offset"
  # shellcheck disable=SC2059
  printf "\\$(printf '%03o' $((byte ^ 1)))" | dd of="$file" bs=1 seek="$offset" conv=notrunc status=none
}

check_cms() {
  # Line ends and bytes that are not text: -binary must keep them as they are.
  { printf 'Order 4712: 3 barrels of olives\r\n\0\377\n'; head -c 3000 /dev/urandom; } >order.bin
  run_refused refused.p7s qorvex.examples.SignCms "slot=$KELVANE_TEST_SLOT" order.bin refused.p7s
  run_example qorvex.examples.SignCms "slot=$KELVANE_TEST_SLOT" order.bin order.p7s
  [ -s order.p7s ] || fail "SignCms wrote no order.p7s"

  local verified
  verified=$(openssl cms -verify -binary -inform DER -in order.p7s -content order.bin \
    -CAfile token-cert.pem -signer signer.pem -out content.out 2>&1) ||
    fail "openssl cms -verify refused the signature: $verified"
  echo "openssl cms -verify: $verified"
  cmp -s content.out order.bin || fail "openssl cms -verify gave back other content than order.bin"
  openssl x509 -in signer.pem -outform DER -out signer.der
  cmp -s signer.der "$KELVANE_CERT0" || fail "the signer certificate in order.p7s is not the token's certificate"
  echo "the signer's certificate in order.p7s is the token's certificate"

  cp order.bin tampered.bin
  flip_byte tampered.bin 1500
  local refused code=0
  refused=$(openssl cms -verify -binary -inform DER -in order.p7s -content tampered.bin \
    -CAfile token-cert.pem -out /dev/null 2>&1) || code=$?
  [ "$code" -ne 0 ] || fail "openssl cms -verify accepted the signature over a changed file: $refused"
  grep -q 'content verify error' <<<"$refused" ||
    fail "openssl cms -verify refused the changed file, but not for its digest: $refused"
  echo "openssl cms -verify of the changed file: refused (content verify error)"
}

check_pdf() {
  local text='Order 4712: 3 barrels of olives'
  # PDFBox logs its font fallbacks; only a failure's log is worth showing.
  "$java" "-Dpdfbox.fontcache=$work" -cp "$test_classpath" qorvex.examples.test.MakePdf order.pdf "$text" >make-pdf.log 2>&1 ||
    { cat make-pdf.log >&2; fail "MakePdf could not write order.pdf"; }
  run_refused refused.pdf qorvex.examples.SignPdf "label=$KELVANE_TEST_LABEL" order.pdf refused.pdf
  run_example qorvex.examples.SignPdf "label=$KELVANE_TEST_LABEL" order.pdf signed.pdf
  [ -s signed.pdf ] || fail "SignPdf wrote no signed.pdf"
  cmp -s -n "$(stat -c %s order.pdf)" order.pdf signed.pdf ||
    fail "signed.pdf does not begin with order.pdf: not an incremental update"

  local report
  report=$(pdfsig -no-ocsp signed.pdf 2>&1) || fail "pdfsig signed.pdf failed: $report"
  echo "pdfsig signed.pdf:"
  echo "$report" | sed 's/^/  | /'
  local cn expected
  cn=$(openssl x509 -in token-cert.pem -noout -subject -nameopt multiline | sed -n 's/^ *commonName *= *//p')
  for expected in \
      "Signer Certificate Common Name: $cn" \
      'Signature Type: adbe.pkcs7.detached' \
      'Signature Validation: Signature is Valid.' \
      'Total document signed'; do
    grep -qF -- "- $expected" <<<"$report" || fail "pdfsig does not report \"$expected\""
  done
  [ "$(echo "$report" | grep -c '^Signature #')" -eq 1 ] || fail "pdfsig does not find exactly one signature"

  # The page text is in the first signed range, which ends where the signature's hex starts.
  local offset range_end
  offset=$(grep -obUaF "$text" signed.pdf | head -n 1 | cut -d: -f1)
  [ -n "$offset" ] || fail "the page text is not in signed.pdf"
  range_end=$(echo "$report" | sed -n 's/.*Signed Ranges: \[0 - \([0-9]*\)\].*/\1/p')
  [ -n "$range_end" ] || fail "pdfsig shows no signed range from 0"
  [ "$offset" -lt "$range_end" ] || fail "the page text at $offset is not in the signed range [0 - $range_end]"
  cp signed.pdf tampered.pdf
  flip_byte tampered.pdf $((offset + ${#text} - 1))
  report=$(pdfsig -no-ocsp tampered.pdf 2>&1) || true
  echo "pdfsig tampered.pdf (one byte of the page text changed):"
  echo "$report" | sed 's/^/  | /'
  grep -qF -- '- Signature Validation: Signature is Valid.' <<<"$report" &&
    fail "pdfsig still reports the changed document's signature as valid"
  grep -qF -- '- Signature Validation: Digest Mismatch.' <<<"$report" ||
    fail "pdfsig does not report a digest mismatch for the changed document"
}

# The document both XML signers sign: namespaces and text that is not ASCII, as in an e-invoice.
write_invoice() {
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<inv:Invoice xmlns:inv="urn:example:invoice" xmlns:cbc="urn:example:basic">\n  <cbc:ID>4712</cbc:ID>\n  <cbc:Note>3 barrels of olives, Oliven\303\266l extra</cbc:Note>\n</inv:Invoice>\n' >order.xml
}

# xmlsec_verify FILE [OPTION...]: xmlsec1 --verify with the token's certificate as the
# only trust anchor, its report shown; sets $report and $code.
xmlsec_verify() {
  local file=$1
  shift
  code=0
  report=$(xmlsec1 --verify --trusted-pem token-cert.pem "$@" "$file" 2>&1) || code=$?
  echo "xmlsec1 --verify $file (status $code):"
  echo "$report" | sed 's/^/  | /'
}

# check_signed_xml REFERENCES [OPTION...]: xmlsec1 accepts signed.xml, with all its
# REFERENCES checked, and the signature is the enveloped one asked for with the token's
# certificate in it.
check_signed_xml() {
  local references=$1
  shift
  xmlsec_verify signed.xml "$@"
  [ "$code" -eq 0 ] || fail "xmlsec1 refused the signature"
  grep -qx 'OK' <<<"$report" || fail "xmlsec1 does not report OK"
  grep -qx "SignedInfo References (ok/all): $references/$references" <<<"$report" ||
    fail "xmlsec1 does not check $references references"

  local algorithm
  for algorithm in \
      '<ds:CanonicalizationMethod Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/>' \
      '<ds:SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/>' \
      '<ds:Reference URI=""><ds:Transforms><ds:Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/><ds:Transform Algorithm="http://www.w3.org/2001/10/xml-exc-c14n#"/></ds:Transforms><ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/>'; do
    grep -qF -- "$algorithm" signed.xml || fail "signed.xml has no $algorithm"
  done
  grep -qF '</ds:Signature></inv:Invoice>' signed.xml || fail "the signature is not the document element's last child"
  tr -d '\r\n' <signed.xml | sed -n 's|.*<ds:X509Data><ds:X509Certificate>\([^<]*\)</ds:X509Certificate></ds:X509Data>.*|\1|p' |
    sed 's/&#13;//g' | base64 -d >signer.der || fail "signed.xml has no certificate in KeyInfo/X509Data"
  cmp -s signer.der "$KELVANE_CERT0" || fail "the certificate in KeyInfo/X509Data is not the token's certificate"
  echo "signed.xml: exclusive c14n, RSA-SHA256, enveloped over the whole document, the token's certificate in X509Data"
}

check_xml() {
  write_invoice
  run_refused refused.xml qorvex.examples.SignXml "slot=$KELVANE_TEST_SLOT" order.xml refused.xml
  run_example qorvex.examples.SignXml "slot=$KELVANE_TEST_SLOT" order.xml signed.xml
  [ -s signed.xml ] || fail "SignXml wrote no signed.xml"
  check_signed_xml 1

  sed 's/3 barrels/4 barrels/' signed.xml >tampered.xml
  ! cmp -s signed.xml tampered.xml || fail "the signed text was not found in signed.xml"
  xmlsec_verify tampered.xml
  [ "$code" -ne 0 ] || fail "xmlsec1 accepted the signature over a changed document"
  grep -q 'data and digest do not match' <<<"$report" ||
    fail "xmlsec1 refused the changed document, but not for its digest"
}

# XAdES-BES: no tool here checks XAdES itself, so besides xmlsec1's check of both
# references the test reads the signed properties: the certificate digest against
# openssl's, the signing time against the clock, the Ids that tie them to the signature.
check_xades() {
  local xades=http://uri.etsi.org/01903/v1.3.2#
  write_invoice
  run_refused refused.xml qorvex.examples.SignXml --xades "slot=$KELVANE_TEST_SLOT" order.xml refused.xml
  local before after
  before=$(date -u +%s)
  run_example qorvex.examples.SignXml --xades "slot=$KELVANE_TEST_SLOT" order.xml signed.xml
  after=$(date -u +%s)
  [ -s signed.xml ] || fail "SignXml --xades wrote no signed.xml"
  check_signed_xml 2 --id-attr:Id "$xades:SignedProperties"

  local flat signature_id properties_id digest expected time signed_at
  flat=$(tr -d '\r\n' <signed.xml | sed 's/&#13;//g')
  signature_id=$(sed -n 's|.*<ds:Signature [^>]*Id="\([^"]*\)".*|\1|p' <<<"$flat")
  properties_id=$(sed -n 's|.*<xades:SignedProperties Id="\([^"]*\)".*|\1|p' <<<"$flat")
  [ -n "$signature_id" ] && [ -n "$properties_id" ] || fail "the signature or its signed properties have no Id"
  grep -qF "<ds:Reference Type=\"http://uri.etsi.org/01903#SignedProperties\" URI=\"#$properties_id\">" <<<"$flat" ||
    fail "no reference of the SignedProperties type to #$properties_id"
  grep -qF "<xades:QualifyingProperties xmlns:xades=\"$xades\" Target=\"#$signature_id\">" <<<"$flat" ||
    fail "the qualifying properties do not target the signature #$signature_id"
  digest=$(sed -n 's|.*<xades:SigningCertificateV2><xades:Cert><xades:CertDigest><ds:DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><ds:DigestValue>\([^<]*\)</ds:DigestValue>.*|\1|p' <<<"$flat")
  expected=$(openssl dgst -sha256 -binary "$KELVANE_CERT0" | base64)
  [ "$digest" = "$expected" ] ||
    fail "SigningCertificateV2 holds the SHA-256 '$digest', openssl computes '$expected' for the token's certificate"
  time=$(sed -n 's|.*<xades:SigningTime>\([^<]*\)</xades:SigningTime>.*|\1|p' <<<"$flat")
  signed_at=$(date -u -d "$time" +%s 2>/dev/null) || fail "SigningTime '$time' is not a date"
  [ "$signed_at" -ge $((before - 1)) ] && [ "$signed_at" -le "$after" ] ||
    fail "SigningTime $time is not the time of signing"
  echo "signed properties: SigningTime $time, SigningCertificateV2 SHA-256 $digest as openssl computes it"

  sed 's|<xades:SigningTime>2|<xades:SigningTime>1|' signed.xml >tampered.xml
  ! cmp -s signed.xml tampered.xml || fail "the signing time was not found in signed.xml"
  xmlsec_verify tampered.xml --id-attr:Id "$xades:SignedProperties"
  [ "$code" -ne 0 ] || fail "xmlsec1 accepted the signature with a changed signing time"
  grep -qx 'SignedInfo References (ok/all): 1/2' <<<"$report" ||
    fail "xmlsec1 refused the changed signing time, but not for the signed properties' digest"
}

"check_$example"
echo "run-signing-example.sh: $example: passed"
