package qorvex.bench;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.PublicKey;
import java.security.Security;
import java.security.Signature;
import java.security.cert.Certificate;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.TreeMap;
import javax.crypto.Cipher;
import qorvex.Token;

/**
 * Token on a smart card (the virtual card of tests/fixture/virtual-card.sh, OpenSC behind the fixed
 * name), next to the native loop making the same module calls and to the JDK's SunPKCS11 on the same
 * card, key and login, in one JVM: sign and decrypt in interleaved rounds, each case for a slice of
 * time. Then keytool -list through the provider and through SunPKCS11, by turns. Nothing is
 * asserted: it prints figures.
 *
 * <p>The native loop opens a session of its own on the slot: OpenSC's session handles are wider
 * than 32 bits, so the handle Token gives Java is not the module's.
 *
 * <p>Environment: the card's fixture.env (KELVANE_TEST_LABEL, KELVANE_TEST_PIN, KELVANE_MODULE_DIR,
 * KELVANE_CERT0, OPENSC_CONF), LD_LIBRARY_PATH naming KELVANE_MODULE_DIR, KELVANE_JAR, and
 * KELVANE_BENCH_WORK (a directory for files).
 *
 * <p>Arguments: [--rounds N] [--slice-ms N] [--runs N] (keytool runs per provider).
 */
public final class CardBench {
  private CardBench() {}

  public static void main(String[] args) throws Exception {
    Locale.setDefault(Locale.ROOT);
    int rounds = 8;
    long sliceMillis = 500;
    int runs = 5;
    for (int i = 0; i < args.length; i++) {
      switch (args[i]) {
        case "--rounds" -> rounds = Integer.parseInt(args[++i]);
        case "--slice-ms" -> sliceMillis = Long.parseLong(args[++i]);
        case "--runs" -> runs = Integer.parseInt(args[++i]);
        default -> throw new IllegalArgumentException("usage: CardBench [--rounds N] [--slice-ms N] [--runs N]");
      }
    }
    String label = TokenBench.require("KELVANE_TEST_LABEL");
    byte[] pin = TokenBench.require("KELVANE_TEST_PIN").getBytes(StandardCharsets.UTF_8);
    Path work = Path.of(TokenBench.require("KELVANE_BENCH_WORK"));
    String loadAtStart = TokenBench.loadAverage();

    if (Token.initialize() != 0) throw new IllegalStateException("Token.initialize failed");
    int slot = StackBench.slotLabelled(label);
    long login = Token.login(0, slot, pin);
    if (login < 0) throw new IllegalStateException("Token.login failed on slot " + Integer.toUnsignedString(slot));
    int session = (int) login;
    Path sunConfig = Files.writeString(work.resolve("sunpkcs11-card.cfg"),
        "name = kelvanecard\nlibrary = " + TokenBench.require("KELVANE_MODULE_DIR") + "/OmbrelPKCS11.dll\nslot = "
            + Integer.toUnsignedString(slot) + "\n"
            // OpenSC's RSA-PKCS mechanism lacks the encrypt flag: SunPKCS11 decrypts only with this.
            + "allowLegacy = true\n");
    try {
      throughput(slot, session, pin, sunConfig, rounds, sliceMillis, loadAtStart);
    } finally {
      Token.logout(0, session);
    }
    tools(label, new String(pin, StandardCharsets.UTF_8), sunConfig, work, runs);
  }

  private static void throughput(int slot, int session, byte[] pin, Path sunConfig, int rounds, long sliceMillis,
      String loadAtStart) throws Exception {
    if (RawModuleLoop.bind() != 0) throw new IllegalStateException("the raw loop cannot bind the module");
    long again = RawModuleLoop.initializeAgain();
    long rawSession = RawModuleLoop.openLoggedIn(slot, pin);

    Provider sun = Security.getProvider("SunPKCS11").configure(sunConfig.toString());
    KeyStore store = KeyStore.getInstance("PKCS11", sun);
    store.load(null, new String(pin, StandardCharsets.UTF_8).toCharArray());
    byte[] cert0 = Files.readAllBytes(Path.of(TokenBench.require("KELVANE_CERT0")));
    String alias = null;
    for (String candidate : Collections.list(store.aliases())) {
      Certificate certificate = store.getCertificate(candidate);
      if (store.isKeyEntry(candidate) && certificate != null && Arrays.equals(certificate.getEncoded(), cert0)) {
        alias = candidate;
      }
    }
    if (alias == null) throw new IllegalStateException("SunPKCS11 lists no key for the card's certificate 0");
    PrivateKey sunKey = (PrivateKey) store.getKey(alias, null);
    PublicKey publicKey = store.getCertificate(alias).getPublicKey();

    byte[] digestInfo = TokenBench.sha256DigestInfo("kelvane card benchmark".getBytes(StandardCharsets.UTF_8));
    byte[] plaintext = "thirty-two bytes of a secret key".getBytes(StandardCharsets.UTF_8);
    Cipher encrypt = Cipher.getInstance("RSA/ECB/PKCS1Padding");
    encrypt.init(Cipher.ENCRYPT_MODE, publicKey);
    byte[] ciphertext = encrypt.doFinal(plaintext);
    Signature sunSignature = Signature.getInstance("NONEwithRSA", sun);
    sunSignature.initSign(sunKey);
    sunSignature.update(digestInfo);
    byte[] expected = sunSignature.sign();
    int keyIndex = TokenBench.kelvaneIndexOf(session, digestInfo, expected);
    Cipher sunDecrypt = Cipher.getInstance("RSA/ECB/PKCS1Padding", sun);
    sunDecrypt.init(Cipher.DECRYPT_MODE, sunKey);
    byte[] output = new byte[1000];
    TokenBench.check("raw sign", RawModuleLoop.signSearching(rawSession, digestInfo, keyIndex, 1, output), output,
        expected);
    TokenBench.check("raw decrypt", RawModuleLoop.decryptSearching(rawSession, ciphertext, keyIndex, 1, output), output,
        plaintext);
    TokenBench.expect("Token.decrypt", Token.decrypt(0, session, ciphertext, keyIndex), plaintext);
    TokenBench.expect("SunPKCS11 decrypt", sunDecrypt.doFinal(ciphertext), plaintext);

    TokenBench.Case tokenSign = new TokenBench.Case("Token.sign", 1, n -> {
      for (int i = 0; i < n; i++) {
        if (Token.sign(0, session, digestInfo, keyIndex) == null) throw new IllegalStateException("Token.sign failed");
      }
    });
    TokenBench.Case rawSign = new TokenBench.Case("raw loop: search, C_SignInit, C_Sign", 1,
        n -> RawModuleLoop.signSearching(rawSession, digestInfo, keyIndex, n, null));
    TokenBench.Case sunSign = new TokenBench.Case("SunPKCS11 NONEwithRSA", 1, n -> {
      for (int i = 0; i < n; i++) {
        sunSignature.update(digestInfo);
        sunSignature.sign();
      }
    });
    TokenBench.Case tokenDecrypt = new TokenBench.Case("Token.decrypt", 1, n -> {
      for (int i = 0; i < n; i++) {
        if (Token.decrypt(0, session, ciphertext, keyIndex) == null) throw new IllegalStateException("Token.decrypt failed");
      }
    });
    TokenBench.Case rawDecrypt = new TokenBench.Case("raw loop: search, C_DecryptInit, C_Decrypt", 1,
        n -> RawModuleLoop.decryptSearching(rawSession, ciphertext, keyIndex, n, null));
    TokenBench.Case sunDecryptCase = new TokenBench.Case("SunPKCS11 RSA/ECB/PKCS1Padding", 1, n -> {
      for (int i = 0; i < n; i++) sunDecrypt.doFinal(ciphertext);
    });
    List<TokenBench.Case> cases = List.of(tokenSign, rawSign, sunSign, tokenDecrypt, rawDecrypt, sunDecryptCase);
    TokenBench.runRounds(cases, 1, rounds, sliceMillis * 1_000_000L);
    RawModuleLoop.closeSession(rawSession);

    System.out.printf("%ncard sign and decrypt, RSA-2048, slot %s, key index %d; %d rounds of %d ms per case after one "
        + "warm-up round; load average %s at the start, %s at the end; the raw loop's C_Initialize answered 0x%x%n",
        Integer.toUnsignedString(slot), keyIndex, rounds, sliceMillis, loadAtStart, TokenBench.loadAverage(), again);
    System.out.printf("%-44s %12s %21s %12s%n", "case", "median op/s", "min - max op/s", "median ms/op");
    for (TokenBench.Case c : cases) {
      double[] r = c.measuredRates();
      System.out.printf("%-44s %12.2f %21s %12.2f%n", c.name, TokenBench.median(r),
          String.format("%.2f - %.2f", TokenBench.min(r), TokenBench.max(r)), 1e3 / TokenBench.median(r));
    }
    ratios("sign: Token / raw loop", tokenSign, rawSign, rounds);
    ratios("sign: Token / SunPKCS11", tokenSign, sunSign, rounds);
    ratios("decrypt: Token / raw loop", tokenDecrypt, rawDecrypt, rounds);
    ratios("decrypt: Token / SunPKCS11", tokenDecrypt, sunDecryptCase, rounds);
  }

  /** The rate of one case over another's, per round: their median and quartiles. */
  private static void ratios(String what, TokenBench.Case ours, TokenBench.Case theirs, int rounds) {
    double[] ratios = new double[rounds];
    for (int round = 0; round < rounds; round++) ratios[round] = ours.rate(round) / theirs.rate(round);
    System.out.printf("%-28s rate ratio, median of the rounds %.3f (quartiles %.3f - %.3f)%n", what,
        TokenBench.median(ratios), TokenBench.quartile(ratios, 1), TokenBench.quartile(ratios, 3));
  }

  private static void tools(String label, String pin, Path sunConfig, Path work, int runs) throws Exception {
    String javaHome = System.getProperty("java.home");
    String keytool = javaHome + "/bin/keytool";
    Map<String, List<List<String>>> pairs = new TreeMap<>();
    pairs.put("1 keytool -list", List.of(
        List.of(keytool, "-list", "-keystore", "NONE", "-storetype", "PKCS11", "-providerClass",
            "qorvex.provider.KelvaneProvider", "-providerArg", "label=" + label, "-providerPath",
            TokenBench.require("KELVANE_JAR"), "-storepass", pin),
        List.of(keytool, "-list", "-keystore", "NONE", "-storetype", "PKCS11", "-addprovider", "SunPKCS11",
            "-providerArg", sunConfig.toString(), "-storepass", pin)));
    System.out.println();
    ProviderBench.timePairs(pairs, runs, work.resolve("tool.out"));
  }
}
