package qorvex.test;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.function.Supplier;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import qorvex.Token;

/**
 * No OmbrelPKCS11.dll anywhere the loader looks: initialize fails, and every method, before and
 * after that, gives its failure value at once and prints nothing.
 */
class UnboundTest {
  private static final byte[] PIN = "1234".getBytes(StandardCharsets.US_ASCII);
  private static final int SOME_SLOT = 0;
  private static final int HIGH_SLOT = 0x80000001;
  private static final int SOME_SESSION = 1;
  // getCert's retry after a refused open waits six seconds; an unbound call must not.
  private static final long SLOW_MILLIS = 3000;

  private static final class Call {
    final String name;
    final Supplier<String> run;
    final String expected;

    Call(String name, Supplier<String> run, String expected) {
      this.name = name;
      this.run = run;
      this.expected = expected;
    }
  }

  private static String describe(Object value) {
    if (value == null) return "null";
    if (value instanceof int[]) return "int[]" + Arrays.toString((int[]) value);
    if (value instanceof byte[]) return "byte[" + ((byte[]) value).length + "]";
    return value.toString();
  }

  private static String fields(Token token) {
    return token.readerName + "|" + token.manufacturer + "|" + token.serialNumber + "|" + token.label;
  }

  private static String tokenInfo(int slot) {
    Token token = new Token();
    token.readerName = "r";
    token.manufacturer = "m";
    token.serialNumber = "s";
    token.label = "l";
    return token.getTokenInfo(0, slot) + " " + fields(token);
  }

  private static List<Call> calls() {
    List<Call> calls = new ArrayList<>();
    calls.add(new Call("getTokens", () -> describe(Token.getTokens()), "int[][]"));
    calls.add(new Call("isTokenPresent", () -> describe(Token.isTokenPresent(0, SOME_SLOT)), "-1"));
    calls.add(new Call("isTokenPresent, slot >= 2^31", () -> describe(Token.isTokenPresent(0, HIGH_SLOT)), "-1"));
    calls.add(new Call("getTokenInfo", () -> tokenInfo(SOME_SLOT), "-1 r|m|s|l"));
    calls.add(new Call("login", () -> describe(Token.login(0, SOME_SLOT, PIN)), "-1"));
    calls.add(new Call("login, null PIN", () -> describe(Token.login(0, SOME_SLOT, null)), "-1"));
    calls.add(new Call("logout", () -> describe(Token.logout(0, SOME_SESSION)), "-1"));
    calls.add(new Call("sign", () -> describe(Token.sign(0, SOME_SESSION, new byte[51], 0)), "null"));
    calls.add(new Call("sign, null data", () -> describe(Token.sign(0, SOME_SESSION, null, 0)), "null"));
    calls.add(new Call("decrypt", () -> describe(Token.decrypt(0, SOME_SESSION, new byte[256], 0)), "null"));
    calls.add(new Call("getCert", () -> describe(Token.getCert(0, SOME_SLOT, 0)), "null"));
    return calls;
  }

  /** Every method, then initialize, then every method again; returns what went wrong. */
  static List<String> walk() {
    List<String> wrong = new ArrayList<>();
    runAll("before initialize", wrong);
    long started = Token.initialize();
    if (started != -1) wrong.add("initialize: " + started + ", expected -1");
    runAll("after a failed initialize", wrong);
    return wrong;
  }

  private static void runAll(String when, List<String> wrong) {
    for (Call call : calls()) {
      long start = System.nanoTime();
      String got = call.run.get();
      long millis = (System.nanoTime() - start) / 1_000_000;
      if (!got.equals(call.expected)) {
        wrong.add(when + ", " + call.name + ": " + got + ", expected " + call.expected);
      }
      if (millis > SLOW_MILLIS) wrong.add(when + ", " + call.name + ": took " + millis + " ms");
    }
  }

  /** Child main: the walk in a fresh process, so that its standard output can be checked. */
  public static final class Walk {
    public static void main(String[] args) {
      List<String> wrong = walk();
      wrong.forEach(System.err::println);
      System.exit(wrong.isEmpty() ? 0 : 1);
    }
  }

  @BeforeAll
  static void noModuleWithinReach() {
    List<String> dirs = new ArrayList<>();
    String libraryPath = System.getenv("LD_LIBRARY_PATH");
    if (libraryPath != null) dirs.addAll(Arrays.asList(libraryPath.split(":")));
    dirs.addAll(List.of("/lib", "/usr/lib", "/lib64", "/usr/lib64", "/usr/lib/x86_64-linux-gnu"));
    for (String dir : dirs) {
      Path module = Path.of(dir.isEmpty() ? "." : dir, "OmbrelPKCS11.dll");
      if (Files.exists(module)) {
        throw new AssertionError(module + " exists: this group needs a process that finds no module");
      }
    }
  }

  @Test
  void everyMethodFailsWithoutAModule() {
    assertEquals(List.of(), walk());
  }

  @Test
  void nothingIsPrinted() {
    Map<String, String> env = new HashMap<>();
    env.put("LD_LIBRARY_PATH", null);
    ChildJvm.Result child = ChildJvm.run(Walk.class, env);
    assertEquals(0, child.exitCode, child::toString);
    assertEquals("", child.stdout(), "standard output of the walk");
  }
}
