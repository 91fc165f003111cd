package qorvex.bench;

import java.io.File;
import java.io.IOException;
import java.lang.reflect.Field;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.Security;
import java.security.Signature;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.TimeUnit;
import qorvex.Token;
import qorvex.provider.KelvaneProvider;

/**
 * The JCA provider against SoftHSM2, next to Token itself and to the JDK's SunPKCS11 on the same
 * module and token (the provider token of tests/fixture/make-softhsm-provider-token.sh).
 *
 * <p>{@code throughput}: in one JVM, interleaved rounds of three cases, each for a slice of time:
 * the provider's SHA256withRSA (hash, DigestInfo, Token.sign), Token.sign with the same DigestInfo,
 * session and key index, and SunPKCS11's SHA256withRSA with the same key. The provider logs in
 * first; SunPKCS11 finds the user logged in (a login is the token's) and does not log in again.
 *
 * <p>{@code tools}: wall time of whole processes, run by turns: the provider with its pairing memo
 * warm, the provider with the memo deleted first (cold), and SunPKCS11: keytool -list, jarsigner
 * of a small jar (both with -storetype PKCS11), and the first verified signature of a fresh JVM
 * ({@link ColdStart}). The figures are medians over the runs, and the ratios are medians of the
 * per-run ratios to SunPKCS11's run of the same turn.
 *
 * <p>Environment: the fixture.env of the provider token, LD_LIBRARY_PATH naming its module
 * directory, KELVANE_JAR (kelvane.jar, the native library beside it), KELVANE_BENCH_JAR (this
 * jar), KELVANE_BENCH_WORK (a directory for files), XDG_CACHE_HOME (where the memo goes). Nothing
 * is asserted: it prints figures.
 */
public final class ProviderBench {
  private static final String ALIAS = "kelvane provider alice";
  /** SunPKCS11 names its entries by CKA_LABEL. */
  private static final String SUN_ALIAS = "alice";

  /** Far above any run of the tools here; a tool that takes longer is stuck. */
  private static final long TOOL_TIMEOUT_SECONDS = 120;

  private ProviderBench() {}

  public static void main(String[] args) throws Exception {
    Locale.setDefault(Locale.ROOT);
    String mode = args.length > 0 ? args[0] : "throughput";
    int rounds = args.length > 1 ? Integer.parseInt(args[1]) : (mode.equals("tools") ? 9 : 40);
    if (mode.equals("throughput")) {
      throughput(rounds);
    } else if (mode.equals("tools")) {
      tools(rounds);
    } else {
      throw new IllegalArgumentException("usage: ProviderBench throughput|tools [ROUNDS]");
    }
  }

  /** The SunPKCS11 configuration for the same module file and slot. */
  static Path sunConfig() throws IOException {
    Path config = Path.of(TokenBench.require("KELVANE_BENCH_WORK"), "sunpkcs11.cfg");
    Files.writeString(config, "name = kelvanebench\nlibrary = " + TokenBench.require("KELVANE_MODULE_DIR")
        + "/OmbrelPKCS11.dll\nslot = " + TokenBench.require("KELVANE_TEST_SLOT") + "\n");
    return config;
  }

  static Object field(Object from, String name) throws ReflectiveOperationException {
    Field field = from.getClass().getDeclaredField(name);
    field.setAccessible(true);
    return field.get(from);
  }

  static void throughput(int rounds) throws Exception {
    char[] pin = TokenBench.require("KELVANE_TEST_PIN").toCharArray();
    Provider kelvane = new KelvaneProvider().configure("label=" + TokenBench.require("KELVANE_TEST_LABEL"));
    KeyStore store = KeyStore.getInstance("KELVANE", kelvane);
    store.load(null, pin);
    PrivateKey key = (PrivateKey) store.getKey(ALIAS, null);
    // Token.sign in the provider's own session with the key's index: the same work without the JCA.
    int session = (Integer) field(field(key, "login"), "session");
    java.lang.reflect.Method indexOf = key.getClass().getDeclaredMethod("keyIndex");
    indexOf.setAccessible(true);
    int keyIndex = (Integer) indexOf.invoke(key);

    Provider sun = Security.getProvider("SunPKCS11").configure(sunConfig().toString());
    KeyStore sunStore = KeyStore.getInstance("PKCS11", sun);
    sunStore.load(null, pin);
    PrivateKey sunKey = (PrivateKey) sunStore.getKey(SUN_ALIAS, null);

    byte[] message = "a message signed again and again".getBytes(StandardCharsets.UTF_8);
    byte[] digestInfo = TokenBench.sha256DigestInfo(message);
    Signature provider = Signature.getInstance("SHA256withRSA", kelvane);
    provider.initSign(key);
    Signature jdk = Signature.getInstance("SHA256withRSA", sun);
    jdk.initSign(sunKey);
    provider.update(message);
    byte[] expected = provider.sign();
    jdk.update(message);
    if (!Arrays.equals(expected, Token.sign(0, session, digestInfo, keyIndex)) || !Arrays.equals(expected, jdk.sign())) {
      throw new IllegalStateException("the three cases do not make the same signature with the same key");
    }

    TokenBench.Case kelvaneSign = new TokenBench.Case("Kelvane SHA256withRSA", 4, n -> {
      for (int i = 0; i < n; i++) {
        provider.update(message);
        if (provider.sign().length != 256) throw new IllegalStateException("Kelvane");
      }
    });
    TokenBench.Case tokenSign = new TokenBench.Case("Token.sign, same DigestInfo", 4, n -> {
      for (int i = 0; i < n; i++) {
        if (Token.sign(0, session, digestInfo, keyIndex) == null) throw new IllegalStateException("Token.sign");
      }
    });
    TokenBench.Case sunSign = new TokenBench.Case("SunPKCS11 SHA256withRSA", 4, n -> {
      for (int i = 0; i < n; i++) {
        jdk.update(message);
        if (jdk.sign().length != 256) throw new IllegalStateException("SunPKCS11");
      }
    });
    List<TokenBench.Case> cases = List.of(kelvaneSign, tokenSign, sunSign);
    int warmup = 3;
    long sliceNanos = 100_000_000L;
    TokenBench.runRounds(cases, warmup, rounds, sliceNanos);
    System.out.printf("signature throughput, %d rounds of 100 ms per case, RSA-2048, SoftHSM2%n", rounds);
    System.out.printf("%-30s %12s %20s %10s%n", "case", "median op/s", "min - max op/s", "us/op");
    for (TokenBench.Case c : cases) {
      double[] r = c.measuredRates();
      System.out.printf("%-30s %12.1f %9.1f - %8.1f %10.1f%n", c.name, TokenBench.median(r), TokenBench.min(r),
          TokenBench.max(r), 1e6 / TokenBench.median(r));
    }
    double[] vsToken = new double[rounds];
    double[] vsSun = new double[rounds];
    for (int round = 0; round < rounds; round++) {
      vsToken[round] = kelvaneSign.rate(round) / tokenSign.rate(round);
      vsSun[round] = kelvaneSign.rate(round) / sunSign.rate(round);
    }
    System.out.printf("ratio Kelvane / Token.sign (median of per-round ratios): %.3f (quartiles %.3f - %.3f)%n",
        TokenBench.median(vsToken), TokenBench.quartile(vsToken, 1), TokenBench.quartile(vsToken, 3));
    System.out.printf("ratio Kelvane / SunPKCS11 (median of per-round ratios): %.3f (quartiles %.3f - %.3f)%n",
        TokenBench.median(vsSun), TokenBench.quartile(vsSun, 1), TokenBench.quartile(vsSun, 3));
  }

  /** Wall time of one process, in milliseconds; its failure stops the benchmark. */
  static double timed(List<String> command, Path output) throws Exception {
    long start = System.nanoTime();
    Process process = new ProcessBuilder(command).redirectErrorStream(true).redirectOutput(output.toFile())
        .redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null"))).start();
    if (!process.waitFor(TOOL_TIMEOUT_SECONDS, TimeUnit.SECONDS)) {
      process.destroyForcibly().waitFor();
      throw new IllegalStateException(command + " did not end within " + TOOL_TIMEOUT_SECONDS + " s:\n"
          + Files.readString(output));
    }
    double millis = (System.nanoTime() - start) / 1e6;
    if (process.exitValue() != 0) {
      throw new IllegalStateException(command + " failed:\n" + Files.readString(output));
    }
    return millis;
  }

  static void tools(int runs) throws Exception {
    String javaHome = System.getProperty("java.home");
    String keytool = javaHome + "/bin/keytool";
    String jarsigner = javaHome + "/bin/jarsigner";
    String java = javaHome + "/bin/java";
    String jar = TokenBench.require("KELVANE_JAR");
    String pin = TokenBench.require("KELVANE_TEST_PIN");
    String label = "label=" + TokenBench.require("KELVANE_TEST_LABEL");
    String config = sunConfig().toString();
    Path work = Path.of(TokenBench.require("KELVANE_BENCH_WORK"));
    Path app = work.resolve("app.jar");
    Path output = work.resolve("tool.out");
    Files.writeString(work.resolve("hello.txt"), "signed on the token\n");
    timed(List.of(javaHome + "/bin/jar", "cf", app.toString(), "-C", work.toString(), "hello.txt"), output);

    Map<String, List<List<String>>> pairs = new TreeMap<>();
    pairs.put("1 keytool -list", List.of(
        List.of(keytool, "-list", "-keystore", "NONE", "-storetype", "PKCS11", "-providerClass",
            "qorvex.provider.KelvaneProvider", "-providerArg", label, "-providerPath", jar, "-storepass", pin),
        List.of(keytool, "-list", "-keystore", "NONE", "-storetype", "PKCS11", "-addprovider", "SunPKCS11",
            "-providerArg", config, "-storepass", pin)));
    pairs.put("2 jarsigner", List.of(
        List.of(jarsigner, "-J-cp", "-J" + jar, "-keystore", "NONE", "-storetype", "PKCS11", "-providerClass",
            "qorvex.provider.KelvaneProvider", "-providerArg", label, "-storepass", pin, "-signedjar",
            work.resolve("kelvane-signed.jar").toString(), app.toString(), ALIAS),
        List.of(jarsigner, "-keystore", "NONE", "-storetype", "PKCS11", "-addprovider", "SunPKCS11", "-providerArg",
            config, "-storepass", pin, "-signedjar", work.resolve("sun-signed.jar").toString(), app.toString(), SUN_ALIAS)));
    String classpath = jar + File.pathSeparator + TokenBench.require("KELVANE_BENCH_JAR");
    pairs.put("3 cold start", List.of(
        List.of(java, "-cp", classpath, "qorvex.bench.ColdStart", "kelvane", label, pin, ALIAS),
        List.of(java, "-cp", classpath, "qorvex.bench.ColdStart", "sun", config, pin, SUN_ALIAS)));

    // The provider's pairing memo: present for a warm run, deleted before a cold one, which writes it anew.
    System.out.printf("token '%s'%n", TokenBench.require("KELVANE_TEST_LABEL"));
    timePairs(pairs, runs, output, Path.of(TokenBench.require("XDG_CACHE_HOME"), "kelvane", "pairing-memo"));
  }

  /** {@link #timePairs(Map, int, Path, Path)} without a cold run. */
  static void timePairs(Map<String, List<List<String>>> pairs, int runs, Path output) throws Exception {
    timePairs(pairs, runs, output, null);
  }

  /**
   * Times each pair's two commands (the provider's, then SunPKCS11's) by turns, runs times after
   * one warm-up run of each, and prints their medians and the medians of the per-turn ratios to
   * SunPKCS11's run. With a memo file, the provider's command runs twice in each turn: on the memo
   * the runs before left (warm), and with the file deleted first (cold). Each command goes first,
   * second (and third) in turn. The map's keys name the commands after a two-character sort prefix.
   */
  static void timePairs(Map<String, List<List<String>>> pairs, int runs, Path output, Path memo) throws Exception {
    int kinds = memo == null ? 2 : 3;
    System.out.printf("wall time of whole processes, %d runs each, by turns: %s (ms)%n", runs,
        memo == null ? "Kelvane and SunPKCS11" : "Kelvane with its pairing memo warm, Kelvane with no memo (cold), SunPKCS11");
    System.out.printf("%-14s %10s %10s %10s %8s %17s %8s %17s%n", "command", memo == null ? "Kelvane" : "warm",
        memo == null ? "" : "cold", "SunPKCS11", memo == null ? "ratio" : "warm/Sun", "quartiles", memo == null ? "" : "cold/Sun",
        memo == null ? "" : "quartiles");
    for (Map.Entry<String, List<List<String>>> pair : pairs.entrySet()) {
      List<String> kelvane = pair.getValue().get(0);
      List<String> sun = pair.getValue().get(1);
      // [0] the provider (warm), [1] SunPKCS11, [2] the provider with no memo.
      double[][] times = new double[kinds][runs];
      double[][] ratios = new double[kinds][runs];
      timed(kelvane, output);  // warm the file cache (and write the memo)
      timed(sun, output);
      for (int run = 0; run < runs; run++) {
        for (int turn = 0; turn < kinds; turn++) {
          int kind = (run + turn) % kinds;
          if (kind == 2) Files.deleteIfExists(memo);
          times[kind][run] = timed(kind == 1 ? sun : kelvane, output);
        }
        if (memo != null && !Files.isRegularFile(memo)) throw new IllegalStateException("no pairing memo at " + memo + " after " + kelvane);
        for (int kind = 0; kind < kinds; kind++) ratios[kind][run] = times[kind][run] / times[1][run];
      }
      System.out.printf("%-14s %10.1f %10s %10.1f %8.3f %8.3f - %6.3f %s%n", pair.getKey().substring(2),
          TokenBench.median(times[0]), memo == null ? "" : String.format("%.1f", TokenBench.median(times[2])),
          TokenBench.median(times[1]), TokenBench.median(ratios[0]), TokenBench.quartile(ratios[0], 1),
          TokenBench.quartile(ratios[0], 3), memo == null ? "" : String.format("%8.3f %8.3f - %6.3f", TokenBench.median(ratios[2]),
              TokenBench.quartile(ratios[2], 1), TokenBench.quartile(ratios[2], 3)));
    }
  }
}
