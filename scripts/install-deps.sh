#!/usr/bin/env bash
# Installs, with apt-get, the Debian 12 packages that building and testing
# kelvane need, if any is missing. apt-get update runs only then.
set -euo pipefail

# Every package the build, the tests and the demo need: add new ones here.
packages=(
  cmake g++ make                                  # the build
  libp11-kit-dev                                  # PKCS #11 header (p11-kit/pkcs11.h)
  openjdk-17-jdk-headless                         # javac, jar, jni.h, the test JVM
  libgtest-dev libgmock-dev libbenchmark-dev      # C++ tests and benchmarks
  junit5                                          # Java tests
  softhsm2 opensc openssl                         # the SoftHSM2 token of the tests and the demo
  p11-kit p11-kit-modules                         # module stacks: the p11-kit proxy, its RPC server and client
  opencryptoki                                    # its soft token and daemon, a module stack of the tests
  opensc-pkcs11                                   # pkcs11-spy.so, tracing the module calls of a test
  clang-14 libclang-rt-14-dev valgrind            # sanitizer, valgrind and fuzz runs (test-sanitizers.sh)
  g++-mingw-w64-x86-64-win32 googletest wine wine64   # the Windows cross build and its tests under Wine
  libbcprov-java libbcpkix-java libpdfbox2-java   # the signing examples: BouncyCastle CMS, PDFBox 2
  poppler-utils                                   # pdfsig, which checks the signed PDF of the examples
  xmlsec1                                         # checks the XML signature of the examples
  maven libmaven-resources-plugin-java libmaven-compiler-plugin-java   # the Maven example, built offline
  libsurefire-java libmaven-jar-plugin-java libmaven-install-plugin-java   # against Debian's /usr/share/maven-repo
  pcscd vsmartcard-vpcd libcacard-dev             # the virtual smart card: PC/SC, its reader driver, the CAC card
  libnss3-tools iproute2 pkg-config               # the card's keys (certutil), its loopback-only network, finding libcacard
)

missing=()
for package in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)" != "install ok installed" ]; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps.sh: installing ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "install-deps.sh: not root and no sudo: install ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
