package qorvex.tool;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * The calls of {@link qorvex.Token}, made in a JVM of their own ({@link TokenWorker}).
 *
 * <p>The library prints with C stdio straight to the process's standard output, where Java cannot
 * keep it apart from the tool's own output: a certificate or signature written to standard output
 * would come after the module report. So the tool runs the library in a child process whose
 * standard output is a pipe, and gets, for each call, its result and exactly the bytes the library
 * printed during it. The PIN travels through that pipe, never through arguments or the
 * environment.
 */
final class TokenProcess implements AutoCloseable {
  static final int INITIALIZE = 1;
  static final int GET_TOKENS = 2;
  static final int IS_TOKEN_PRESENT = 3;
  static final int GET_TOKEN_INFO = 4;
  static final int LOGIN = 5;
  static final int LOGOUT = 6;
  static final int SIGN = 7;
  static final int DECRYPT = 8;
  static final int GET_CERT = 9;

  private static final long EXIT_WAIT_SECONDS = 10;

  /** The variables through which the JVM and its launcher take options from the environment. */
  static final List<String> OPTION_VARIABLES = List.of("JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS");

  /** The four text fields getTokenInfo fills, as the library gave them (untrimmed). */
  static final class TokenFields {
    final long result;
    final String readerName;
    final String manufacturer;
    final String serialNumber;
    final String label;

    TokenFields(long result, String readerName, String manufacturer, String serialNumber, String label) {
      this.result = result;
      this.readerName = readerName;
      this.manufacturer = manufacturer;
      this.serialNumber = serialNumber;
      this.label = label;
    }
  }

  private final Process process;
  private final DataOutputStream calls;
  private final DataInputStream answers;
  private final byte[] marker;
  private OutputStream printed;
  private byte[] lastPrinted = new byte[0];

  private TokenProcess(Process process, byte[] marker, OutputStream printed) {
    this.process = process;
    this.calls = new DataOutputStream(new BufferedOutputStream(process.getOutputStream()));
    this.answers = new DataInputStream(new BufferedInputStream(process.getInputStream()));
    this.marker = marker;
    this.printed = printed;
  }

  /**
   * The command that runs a main class of the tool in a JVM like this one: the same java, JVM
   * options (see {@link #childOptions}), library path and class path, and the options given. Its
   * environment is to lose the option variables ({@link #withoutVariables}).
   */
  static List<String> javaCommand(Class<?> mainClass, String... options) {
    List<String> command = new ArrayList<>();
    boolean windows = System.getProperty("os.name", "").startsWith("Windows");
    command.add(Path.of(System.getProperty("java.home"), "bin", windows ? "java.exe" : "java").toString());
    command.addAll(childOptions(ManagementFactory.getRuntimeMXBean().getInputArguments(), System.getenv()));
    // From JDK 22 on, loading the library from the class path warns, or fails where native
    // access is denied; the token process is the one place that needs it.
    if (Runtime.version().feature() >= 22) command.add("--enable-native-access=ALL-UNNAMED");
    command.addAll(List.of(options));
    command.add("-Djava.library.path=" + System.getProperty("java.library.path", ""));
    // Also when it came from an option variable, which the token process does not get.
    String library = System.getProperty("kelvane.library.path");
    if (library != null) command.add("-Dkelvane.library.path=" + library);
    command.add("-cp");
    command.add(System.getProperty("java.class.path"));
    command.add(mainClass.getName());
    return command;
  }

  /**
   * Takes out of a child's environment the option variables, whose options are passed on already,
   * and {@code hiddenVariable} (the PIN's), when not null.
   */
  static void withoutVariables(ProcessBuilder builder, String hiddenVariable) {
    Map<String, String> environment = builder.environment();
    if (hiddenVariable != null) environment.remove(hiddenVariable);
    for (String variable : OPTION_VARIABLES) environment.remove(variable);
  }

  /**
   * Starts the token process and waits until it has loaded the library.
   *
   * @param hiddenVariable an environment variable the child must not see (the PIN's), or null
   * @param printed where the library's lines go until {@link #printTo} says otherwise
   */
  static TokenProcess start(String hiddenVariable, OutputStream printed) throws Failure {
    byte[] nonce = new byte[16];
    new SecureRandom().nextBytes(nonce);
    String markerText = HexFormat.of().formatHex(nonce);

    List<String> command = javaCommand(TokenWorker.class);
    command.add(markerText);

    ProcessBuilder builder = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT);
    withoutVariables(builder, hiddenVariable);
    Process process;
    try {
      process = builder.start();
    } catch (IOException e) {
      throw new Failure(Failure.Kind.INTERNAL, "cannot start " + command.get(0) + ": " + Main.reason(e));
    }
    TokenProcess token = new TokenProcess(process, marker(markerText), printed);
    try {
      token.awaitAnswer();
      boolean loaded = token.answers.readBoolean();
      String why = token.answers.readUTF();
      if (!loaded) {
        token.close();
        throw new Failure(
            Failure.Kind.LIBRARY,
            "the native library " + System.mapLibraryName("kelvane") + " could not be loaded (" + why + ")");
      }
    } catch (IOException e) {
      throw token.died(e);
    }
    return token;
  }

  /**
   * The options of this JVM that the token process gets too: those of its command line, less a
   * debugger agent and less what the option variables added. Those variables are not passed on
   * either; an agent they name (a debugger listening on a fixed port, say) would start a second
   * time in the token process and end it.
   */
  static List<String> childOptions(List<String> inputArguments, Map<String, String> environment) {
    List<String> options = new ArrayList<>(inputArguments);
    for (String variable : OPTION_VARIABLES) {
      String value = environment.get(variable);
      if (value != null) for (String word : words(value)) options.remove(word);
    }
    options.removeIf(option -> option.startsWith("-agentlib:jdwp") || option.startsWith("-Xrunjdwp"));
    return options;
  }

  /** The words of an option variable as the JVM splits it: at blanks, quotes kept together. */
  static List<String> words(String value) {
    List<String> words = new ArrayList<>();
    StringBuilder word = new StringBuilder();
    boolean inWord = false;
    char quote = 0;
    for (int i = 0; i < value.length(); i++) {
      char c = value.charAt(i);
      if (quote != 0) {
        if (c == quote) quote = 0;
        else word.append(c);
      } else if (c == '\'' || c == '"') {
        quote = c;
        inWord = true;
      } else if (Character.isWhitespace(c)) {
        if (inWord) words.add(word.toString());
        word.setLength(0);
        inWord = false;
      } else {
        word.append(c);
        inWord = true;
      }
    }
    if (inWord) words.add(word.toString());
    return words;
  }

  static byte[] marker(String text) {
    return ("\0kelvane-token-process " + text + "\0").getBytes(StandardCharsets.US_ASCII);
  }

  /** Where the library's lines of the following calls go. */
  void printTo(OutputStream sink) {
    printed = sink;
  }

  /** What the library printed during the last call. */
  String lastPrinted() {
    return new String(lastPrinted, StandardCharsets.ISO_8859_1);
  }

  long initialize() throws Failure {
    try {
      send(INITIALIZE);
      awaitAnswer();
      return answers.readLong();
    } catch (IOException e) {
      throw died(e);
    }
  }

  int[] getTokens() throws Failure {
    try {
      send(GET_TOKENS);
      awaitAnswer();
      int[] slots = new int[answers.readInt()];
      for (int i = 0; i < slots.length; i++) slots[i] = answers.readInt();
      return slots;
    } catch (IOException e) {
      throw died(e);
    }
  }

  int isTokenPresent(int slot) throws Failure {
    try {
      calls.writeByte(IS_TOKEN_PRESENT);
      calls.writeInt(slot);
      calls.flush();
      awaitAnswer();
      return answers.readInt();
    } catch (IOException e) {
      throw died(e);
    }
  }

  TokenFields getTokenInfo(int slot) throws Failure {
    try {
      calls.writeByte(GET_TOKEN_INFO);
      calls.writeInt(slot);
      calls.flush();
      awaitAnswer();
      long result = answers.readLong();
      return new TokenFields(result, readText(), readText(), readText(), readText());
    } catch (IOException e) {
      throw died(e);
    }
  }

  /** Logs in; the PIN array is cleared once it has been handed on. */
  long login(int slot, byte[] pin) throws Failure {
    try {
      calls.writeByte(LOGIN);
      calls.writeInt(slot);
      writeBytes(calls, pin);
      calls.flush();
      awaitAnswer();
      return answers.readLong();
    } catch (IOException e) {
      throw died(e);
    } finally {
      Arrays.fill(pin, (byte) 0);
    }
  }

  int logout(int session) throws Failure {
    try {
      calls.writeByte(LOGOUT);
      calls.writeInt(session);
      calls.flush();
      awaitAnswer();
      return answers.readInt();
    } catch (IOException e) {
      throw died(e);
    }
  }

  byte[] sign(int session, byte[] data, int key) throws Failure {
    return keyOperation(SIGN, session, data, key);
  }

  byte[] decrypt(int session, byte[] data, int key) throws Failure {
    return keyOperation(DECRYPT, session, data, key);
  }

  byte[] getCert(int slot, int key) throws Failure {
    try {
      calls.writeByte(GET_CERT);
      calls.writeInt(slot);
      calls.writeInt(key);
      calls.flush();
      awaitAnswer();
      return readBytes(answers);
    } catch (IOException e) {
      throw died(e);
    }
  }

  /** Ends the token process: it stops at the end of its input. */
  @Override
  public void close() {
    try {
      calls.close();
    } catch (IOException e) {
      // Already gone: nothing left to end.
    }
    try {
      if (!process.waitFor(EXIT_WAIT_SECONDS, TimeUnit.SECONDS)) process.destroyForcibly();
    } catch (InterruptedException e) {
      process.destroyForcibly();
      Thread.currentThread().interrupt();
    }
  }

  private byte[] keyOperation(int call, int session, byte[] data, int key) throws Failure {
    try {
      calls.writeByte(call);
      calls.writeInt(session);
      writeBytes(calls, data);
      calls.writeInt(key);
      calls.flush();
      awaitAnswer();
      return readBytes(answers);
    } catch (IOException e) {
      throw died(e);
    }
  }

  private void send(int call) throws IOException {
    calls.writeByte(call);
    calls.flush();
  }

  /** Reads up to the marker; the bytes before it are what the library printed. */
  private void awaitAnswer() throws IOException {
    byte[] text = new byte[256];
    int length = 0;
    while (true) {
      int next = answers.read();
      if (next < 0) {
        passOn(text, length);
        throw new EOFException();
      }
      if (length == text.length) text = Arrays.copyOf(text, length * 2);
      text[length++] = (byte) next;
      if (length >= marker.length
          && Arrays.equals(text, length - marker.length, length, marker, 0, marker.length)) {
        passOn(text, length - marker.length);
        return;
      }
    }
  }

  private void passOn(byte[] text, int length) throws IOException {
    lastPrinted = Arrays.copyOf(text, length);
    if (length > 0) {
      printed.write(text, 0, length);
      printed.flush();
    }
  }

  private Failure died(IOException e) {
    close();
    String how = process.isAlive() ? "stopped answering" : "ended with exit status " + process.exitValue();
    return new Failure(Failure.Kind.INTERNAL, "the token process " + how + " (" + Main.reason(e) + ")");
  }

  private String readText() throws IOException {
    return answers.readBoolean() ? answers.readUTF() : null;
  }

  static void writeBytes(DataOutputStream out, byte[] bytes) throws IOException {
    if (bytes == null) {
      out.writeInt(-1);
    } else {
      out.writeInt(bytes.length);
      out.write(bytes);
    }
  }

  static byte[] readBytes(DataInputStream in) throws IOException {
    int length = in.readInt();
    if (length < 0) return null;
    byte[] bytes = new byte[length];
    in.readFully(bytes);
    return bytes;
  }
}
