package qorvex.test;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.function.Predicate;

/**
 * Client processes of a load run ({@link LoadClient}), each a JVM of its own on the module that
 * this JVM's environment names, started and watched through files in one directory: the clients'
 * status files, the file lock they take turns with, and the go and stop files. Every process it
 * starts is ended by {@link #close()}, whatever happened.
 *
 * <p>As a main, the benchmark of scripts/bench.sh load: {@code LoadRun DIR WARMUP_MS MEASURE_MS
 * P...} runs P clients of four threads at once for each P, each thread signing and decrypting by
 * turns, and prints one line "load-rate P SIGNATURES_PER_SECOND DECRYPTIONS_PER_SECOND" for each:
 * the sums over the clients of what they did in their measured windows, which overlap.
 */
public final class LoadRun implements AutoCloseable {
  private final Path directory;
  private final List<String> jvmOptions;
  private final List<Client> clients = new ArrayList<>();

  /** One client process and its files. */
  static final class Client {
    final int number;
    final Process process;
    final Path status;
    final Path stderr;

    Client(int number, Process process, Path status, Path stderr) {
      this.number = number;
      this.process = process;
      this.status = status;
      this.stderr = stderr;
    }

    /** The last status line: its first word (ready, running, done) and key=value counts. */
    String status() {
      try {
        return Files.exists(status) ? Files.readString(status).strip() : "";
      } catch (IOException e) {
        return "";
      }
    }

    /** A count of the last status, 0 before the first. */
    long count(String name) {
      return counts(status()).getOrDefault(name, 0L);
    }

    long operations() {
      return count("signed") + count("decrypted");
    }

    String stderr() {
      try {
        return Files.readString(stderr, StandardCharsets.ISO_8859_1);
      } catch (IOException e) {
        return "(no standard error: " + e + ")";
      }
    }

    @Override
    public String toString() {
      return "client " + number + " (" + status() + ")\n--- its standard error ---\n" + stderr();
    }
  }

  /** The key=value words of a status or result line. */
  static Map<String, Long> counts(String line) {
    Map<String, Long> counts = new HashMap<>();
    for (String word : line.split(" ")) {
      int equals = word.indexOf('=');
      if (equals > 0) counts.put(word.substring(0, equals), Long.parseLong(word.substring(equals + 1)));
    }
    return counts;
  }

  LoadRun(Path directory, List<String> jvmOptions) throws IOException {
    this.directory = Files.createDirectories(directory);
    this.jvmOptions = jvmOptions;
    Files.deleteIfExists(directory.resolve("go"));
    Files.deleteIfExists(directory.resolve("stop"));
  }

  /** Starts a client with these arguments besides the run's files; it waits for {@link #go()}. */
  Client start(String... arguments) throws IOException {
    int number = clients.size();
    Path status = directory.resolve("status-" + number);
    Files.deleteIfExists(status);
    Path stderr = directory.resolve("stderr-" + number);
    List<String> command = new ArrayList<>();
    command.add(ChildJvm.java());
    command.addAll(jvmOptions);
    command.addAll(List.of("-cp", System.getProperty("java.class.path"), LoadClient.class.getName(),
        "--turns", directory.resolve("turns").toString(), "--status", status.toString(),
        "--go", directory.resolve("go").toString(), "--stop", directory.resolve("stop").toString()));
    command.addAll(Arrays.asList(arguments));
    // The library's module report goes to standard output, which nothing here reads.
    Process process = new ProcessBuilder(command).redirectError(stderr.toFile())
        .redirectOutput(directory.resolve("stdout-" + number).toFile())
        .redirectInput(ProcessBuilder.Redirect.from(new File("/dev/null"))).start();
    Client client = new Client(number, process, status, stderr);
    clients.add(client);
    return client;
  }

  List<Client> clients() {
    return clients;
  }

  void go() throws IOException {
    Files.writeString(directory.resolve("go"), "");
  }

  void stop() throws IOException {
    Files.writeString(directory.resolve("stop"), "");
  }

  /** Waits until every client's status passes the test, or fails naming the first that did not. */
  void await(String what, long seconds, Predicate<Client> done) throws InterruptedException {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
    for (Client client : clients) {
      while (!done.test(client)) {
        if (!client.process.isAlive() && !done.test(client)) {
          throw new AssertionError(what + ": the process ended first, exit code " + client.process.exitValue() + ": " + client);
        }
        if (System.nanoTime() > deadline) throw new AssertionError(what + ": not within " + seconds + " s: " + client);
        Thread.sleep(20);
      }
    }
  }

  /**
   * Waits until every client has ended, within the bound, and returns their final lines
   * ("load-result ..."); a client that does not end is killed and fails the run.
   */
  List<String> awaitEnd(long seconds) throws InterruptedException {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
    List<String> results = new ArrayList<>();
    for (Client client : clients) {
      long left = Math.max(0, deadline - System.nanoTime());
      if (!client.process.waitFor(left, TimeUnit.NANOSECONDS)) {
        client.process.destroyForcibly().waitFor();
        throw new AssertionError("still running " + seconds + " s after the stop, killed: " + client);
      }
      String stderr = client.stderr();
      if (ChildJvm.hasJniWarning(stderr) || ChildJvm.hasNativeAccessWarning(stderr)) {
        throw new AssertionError("a JVM warning in " + client);
      }
      String result = "";
      for (String line : stderr.split("\n")) if (line.startsWith("load-result ")) result = line;
      if (result.isEmpty()) throw new AssertionError("no load-result line, exit code " + client.process.exitValue() + ": " + client);
      results.add(result);
    }
    return results;
  }

  @Override
  public void close() {
    boolean interrupted = false;
    for (Client client : clients) {
      client.process.destroyForcibly();
      while (client.process.isAlive()) {
        try {
          client.process.waitFor();
        } catch (InterruptedException e) {
          interrupted = true;
        }
      }
    }
    if (interrupted) Thread.currentThread().interrupt();
  }

  /** Arguments: DIR WARMUP_MS MEASURE_MS P...; the clients get this JVM's library path and no -Xcheck:jni. */
  public static void main(String[] args) throws Exception {
    Path directory = Path.of(args[0]);
    String warmup = args[1];
    String measure = args[2];
    List<String> options = List.of("-Xms64m", "-Xmx64m", "-Djava.library.path=" + System.getProperty("java.library.path"));
    for (int i = 3; i < args.length; i++) {
      int processes = Integer.parseInt(args[i]);
      try (LoadRun run = new LoadRun(directory.resolve("p" + processes), options)) {
        for (int p = 0; p < processes; p++) {
          run.start("--threads", "4", "--warmup-ms", warmup, "--measure-ms", measure, "--limit-s", "120");
        }
        run.await("start", 120, client -> client.status().startsWith("ready"));
        run.go();
        double signatures = 0;
        double decryptions = 0;
        long failed = 0;
        for (String result : run.awaitEnd(120)) {
          Map<String, Long> counts = counts(result);
          signatures += counts.get("window-signed") * 1e9 / counts.get("window-ns");
          decryptions += counts.get("window-decrypted") * 1e9 / counts.get("window-ns");
          failed += counts.get("clear") + counts.get("wrong") + counts.get("unclear");
        }
        if (failed != 0) throw new IllegalStateException(failed + " operations failed with " + processes + " processes");
        System.out.printf(Locale.ROOT, "load-rate %d %.1f %.1f%n", processes, signatures, decryptions);
      }
    }
  }
}
