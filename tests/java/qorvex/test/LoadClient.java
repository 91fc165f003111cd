package qorvex.test;

import java.io.IOException;
import java.io.InputStream;
import java.io.RandomAccessFile;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.security.GeneralSecurityException;
import java.security.KeyStore;
import java.security.PrivateKey;
import java.security.Provider;
import java.security.ProviderException;
import java.security.PublicKey;
import java.security.SecureRandom;
import java.security.Signature;
import java.security.cert.CertificateFactory;
import java.security.cert.X509Certificate;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicLong;
import javax.crypto.Cipher;
import qorvex.Token;
import qorvex.provider.KelvaneProvider;

/**
 * One client process of a load run ({@link LoadRun}): threads that sign through the provider and
 * decrypt through {@link Token} by turns, each result checked, the signature against the
 * certificate and the plaintext against what was encrypted. A failure that says so (null from
 * Token, or an exception whose message says the token is unreachable, as the provider's do for a
 * token gone and for a login that ended with it) is counted as clear and followed by a recovery; any other failure is counted as unclear, and a
 * result that does not check out as wrong. The counts go to a status file as the run goes on and,
 * at the end, to standard error as "load-result ..."; the exit status is 0 only with no wrong
 * and no unclear result.
 *
 * <p>A token takes one login per process, which the provider holds, so the threads' Token.decrypt
 * runs in the provider key's session with its key index (read from the key, as ProviderBench does).
 *
 * <p>Recovery, once per failure seen (threads that failed on the same keys share one): with
 * {@code --recover provider} the key store is loaded again and the provider reconnects itself;
 * with {@code --recover token} the application first starts the module again with an explicit
 * Token.initialize, then loads the key store, both under Token's lock so that no other thread's
 * call comes between. A recovery that fails (the server not back yet) is tried again after a
 * pause. Start-up and recovery take turns with the other clients through a file lock: SoftHSM2
 * rewrites the token's file on every login, and a server worker that starts meanwhile does not
 * see the token for as long as it lives (each connection has a worker of its own).
 *
 * <p>Environment: KELVANE_FLOW_LABEL, KELVANE_FLOW_PIN, KELVANE_FLOW_CERT (the certificate of the
 * key used), LD_LIBRARY_PATH naming the module's directory.
 */
public final class LoadClient {
  /** Far beyond a run's length: the client ends by itself even when nobody stops it. */
  private static final long DEFAULT_LIMIT_SECONDS = 300;
  private static final long RECOVERY_PAUSE_MILLIS = 100;

  private final Provider provider;
  private final KeyStore store;
  private final char[] pin;
  private final X509Certificate certificate;
  private final PublicKey publicKey;
  private final boolean recoverThroughToken;
  private final Path turns;
  private volatile Keys keys;

  final AtomicLong signed = new AtomicLong();
  final AtomicLong decrypted = new AtomicLong();
  final AtomicLong clear = new AtomicLong();
  final AtomicLong wrong = new AtomicLong();
  final AtomicLong unclear = new AtomicLong();
  final AtomicLong recoveries = new AtomicLong();
  private final List<String> unclearMessages = new ArrayList<>();

  /** The key and what Token needs to use it, from one load. */
  private static final class Keys {
    final PrivateKey key;
    final int session;
    final int keyIndex;
    final int generation;

    Keys(PrivateKey key, int generation) throws ReflectiveOperationException {
      this.key = key;
      this.session = (Integer) field(field(key, "login"), "session");
      Method keyIndex = key.getClass().getDeclaredMethod("keyIndex");
      keyIndex.setAccessible(true);
      this.keyIndex = (Integer) keyIndex.invoke(key);
      this.generation = generation;
    }
  }

  private LoadClient(boolean recoverThroughToken, Path turns) throws GeneralSecurityException, IOException {
    this.recoverThroughToken = recoverThroughToken;
    this.turns = turns;
    pin = require("KELVANE_FLOW_PIN").toCharArray();
    // Not Fixture's: this class also runs in the benchmark, without JUnit on the class path.
    try (InputStream encoded = Files.newInputStream(Path.of(require("KELVANE_FLOW_CERT")))) {
      certificate = (X509Certificate) CertificateFactory.getInstance("X.509").generateCertificate(encoded);
    }
    publicKey = certificate.getPublicKey();
    provider = new KelvaneProvider().configure("label=" + require("KELVANE_FLOW_LABEL"));
    store = KeyStore.getInstance("KELVANE", provider);
  }

  static String require(String name) {
    String value = System.getenv(name);
    if (value == null || value.isEmpty()) throw new IllegalStateException(name + " is not set");
    return value;
  }

  static Object field(Object from, String name) throws ReflectiveOperationException {
    Field field = from.getClass().getDeclaredField(name);
    field.setAccessible(true);
    return field.get(from);
  }

  /** Loads the key store in this client's turn, taking the module's start with it when asked. */
  private Keys load(int generation, boolean startFirst) throws Exception {
    try (RandomAccessFile file = new RandomAccessFile(turns.toFile(), "rw")) {
      file.getChannel().lock(); // released when the file is closed
      synchronized (Token.class) {
        if (startFirst && Token.initialize() != 0) throw new IOException("Token.initialize gave -1");
        store.load(null, pin);
        String alias = store.getCertificateAlias(certificate);
        PrivateKey key = alias == null ? null : (PrivateKey) store.getKey(alias, null);
        if (key == null) throw new IllegalStateException("no key entry for " + certificate.getSubjectX500Principal());
        return new Keys(key, generation);
      }
    }
  }

  /**
   * Recovers once for every thread that failed on {@code failed}'s keys; false when the time is up
   * or the run is stopped first.
   */
  private boolean recover(Keys failed, long deadline, Path stop) {
    synchronized (this) {
      while (keys.generation == failed.generation) {
        try {
          keys = load(failed.generation + 1, recoverThroughToken);
          recoveries.incrementAndGet();
        } catch (Exception e) {
          if (System.nanoTime() > deadline || (stop != null && Files.exists(stop))) return false;
          try {
            Thread.sleep(RECOVERY_PAUSE_MILLIS);
          } catch (InterruptedException interrupted) {
            Thread.currentThread().interrupt();
            return false;
          }
        }
      }
      return true;
    }
  }

  /** One operation: true when it gave a checked result. */
  private boolean operate(Keys current, boolean sign, byte[] message, SecureRandom random) {
    try {
      if (sign) {
        Signature signer = Signature.getInstance("SHA256withRSA", provider);
        signer.initSign(current.key);
        signer.update(message);
        byte[] signature = signer.sign();
        Signature verifier = Signature.getInstance("SHA256withRSA");
        verifier.initVerify(publicKey);
        verifier.update(message);
        if (!verifier.verify(signature)) return wrong("a signature that does not verify");
        signed.incrementAndGet();
        return true;
      }
      byte[] plaintext = new byte[32];
      random.nextBytes(plaintext);
      Cipher encrypt = Cipher.getInstance("RSA/ECB/PKCS1Padding");
      encrypt.init(Cipher.ENCRYPT_MODE, publicKey);
      byte[] decrypted = Token.decrypt(0, current.session, encrypt.doFinal(plaintext), current.keyIndex);
      if (decrypted == null) {
        clear.incrementAndGet();
        return false;
      }
      if (!Arrays.equals(plaintext, decrypted)) return wrong("a plaintext that differs from what was encrypted");
      this.decrypted.incrementAndGet();
      return true;
    } catch (GeneralSecurityException | RuntimeException e) {
      String text = String.valueOf(e.getMessage());
      if ((e instanceof GeneralSecurityException || e instanceof ProviderException) && text.contains("unreachable")) {
        clear.incrementAndGet();
      } else {
        unclear.incrementAndGet();
        synchronized (unclearMessages) {
          if (unclearMessages.size() < 5) unclearMessages.add(e.toString());
        }
      }
      return false;
    }
  }

  private boolean wrong(String what) {
    wrong.incrementAndGet();
    System.err.println("load-wrong " + what);
    return false;
  }

  String counts() {
    return "signed=" + signed + " decrypted=" + decrypted + " clear=" + clear + " wrong=" + wrong + " unclear="
        + unclear + " recoveries=" + recoveries;
  }

  private static void writeStatus(Path status, String text) throws IOException {
    Path next = status.resolveSibling(status.getFileName() + ".next");
    Files.writeString(next, text + "\n");
    Files.move(next, status, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
  }

  /**
   * Arguments: --turns FILE --status FILE [--stop FILE] [--go FILE] [--recover provider|token]
   * [--threads N] [--work mix|sign] [--ops N] [--warmup-ms N --measure-ms N] [--limit-s N].
   * The threads run until the stop file exists, each has made --ops operations, the measured
   * window has passed, or --limit-s is up.
   */
  public static void main(String[] args) throws Exception {
    Path turns = null;
    Path status = null;
    Path stop = null;
    Path go = null;
    boolean recoverThroughToken = false;
    int threads = 4;
    boolean signOnly = false;
    long ops = Long.MAX_VALUE;
    long warmupMillis = 0;
    long measureMillis = 0;
    long limitSeconds = DEFAULT_LIMIT_SECONDS;
    for (int i = 0; i < args.length; i++) {
      String value = i + 1 < args.length ? args[i + 1] : "";
      switch (args[i++]) {
        case "--turns": turns = Path.of(value); break;
        case "--status": status = Path.of(value); break;
        case "--stop": stop = Path.of(value); break;
        case "--go": go = Path.of(value); break;
        case "--recover": recoverThroughToken = value.equals("token"); break;
        case "--threads": threads = Integer.parseInt(value); break;
        case "--work": signOnly = value.equals("sign"); break;
        case "--ops": ops = Long.parseLong(value); break;
        case "--warmup-ms": warmupMillis = Long.parseLong(value); break;
        case "--measure-ms": measureMillis = Long.parseLong(value); break;
        case "--limit-s": limitSeconds = Long.parseLong(value); break;
        default: throw new IllegalArgumentException("unknown argument " + args[i - 1]);
      }
    }
    if (turns == null || status == null) throw new IllegalArgumentException("--turns and --status are needed");
    final long deadline = System.nanoTime() + limitSeconds * 1_000_000_000L;
    LoadClient client = new LoadClient(recoverThroughToken, turns);
    // An application that uses Token itself starts the module; otherwise the provider does.
    client.keys = client.load(0, recoverThroughToken);
    writeStatus(status, "ready " + client.counts());
    while (go != null && !Files.exists(go) && System.nanoTime() < deadline) Thread.sleep(5);

    final long start = System.nanoTime();
    final boolean measured = measureMillis > 0;
    final long runNanos = (warmupMillis + measureMillis) * 1_000_000L;
    final boolean onlySign = signOnly;
    final long perThread = ops;
    final Path stopFile = stop;
    List<Thread> workers = new ArrayList<>();
    for (int t = 0; t < threads; t++) {
      final int number = t;
      Thread worker = new Thread(() -> {
        SecureRandom random = new SecureRandom();
        byte[] message = ("load client thread " + number).getBytes(StandardCharsets.UTF_8);
        for (long op = 0; op < perThread && System.nanoTime() < deadline; op++) {
          if (measured && System.nanoTime() - start > runNanos) break;
          if (stopFile != null && Files.exists(stopFile)) break;
          Keys current = client.keys;
          // Threads start on different operations, so that signing and decrypting overlap.
          boolean sign = onlySign || (op + number) % 2 == 0;
          if (!client.operate(current, sign, message, random) && !client.recover(current, deadline, stopFile)) break;
        }
      }, "load " + t);
      worker.start();
      workers.add(worker);
    }
    String window = "";
    if (measured) {
      Thread.sleep(warmupMillis);
      long signedBefore = client.signed.get();
      long decryptedBefore = client.decrypted.get();
      long from = System.nanoTime();
      Thread.sleep(measureMillis);
      long signedInWindow = client.signed.get() - signedBefore;
      long decryptedInWindow = client.decrypted.get() - decryptedBefore;
      window = " window-ns=" + (System.nanoTime() - from) + " window-signed=" + signedInWindow + " window-decrypted="
          + decryptedInWindow;
    }
    boolean running = true;
    while (running) {
      running = false;
      for (Thread worker : workers) {
        worker.join(100);
        running |= worker.isAlive();
      }
      writeStatus(status, (running ? "running " : "done ") + client.counts());
    }
    System.err.println("load-result " + client.counts() + window);
    for (String message : client.unclearMessages) System.err.println("load-unclear " + message);
    System.exit(client.wrong.get() == 0 && client.unclear.get() == 0 ? 0 : 1);
  }
}
