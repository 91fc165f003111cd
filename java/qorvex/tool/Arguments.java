package qorvex.tool;

import java.nio.file.Path;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * The command line: a command and its options, each option given as {@code --name VALUE} or
 * {@code --name=VALUE}. Positional arguments and the values of unknown options, where a PIN typed
 * by mistake would land, are never echoed in an error message.
 */
final class Arguments {
  static final List<String> COMMANDS = List.of("list", "info", "cert", "sign", "decrypt");

  private static final Set<String> FLAGS = Set.of("--pem", "--help");
  private static final Map<String, Set<String>> OPTIONS =
      Map.of(
          "list", Set.of("--help"),
          "info", Set.of("--help"),
          "cert", Set.of("--help", "--slot", "--key", "--pem", "--out"),
          "sign", Set.of("--help", "--slot", "--key", "--in", "--out", "--pin-file", "--pin-env"),
          "decrypt", Set.of("--help", "--slot", "--key", "--in", "--out", "--pin-file", "--pin-env"));
  private static final Set<String> REQUIRED_SLOT = Set.of("cert", "sign", "decrypt");
  private static final Set<String> REQUIRED_IN = Set.of("sign", "decrypt");

  /** The command, or null when only the general help was asked for. */
  final String command;

  final boolean help;
  /** The slot ID, bit for bit as Token takes it; meaningful only where the command has --slot. */
  final int slot;

  final int key;
  final boolean pem;
  final Path in;
  final Path out;
  final Path pinFile;
  final String pinEnv;

  private Arguments(Builder b) {
    command = b.command;
    help = b.help;
    slot = b.slot;
    key = b.key;
    pem = b.pem;
    in = b.in;
    out = b.out;
    pinFile = b.pinFile;
    pinEnv = b.pinEnv;
  }

  private static final class Builder {
    String command;
    boolean help;
    int slot;
    int key;
    boolean pem;
    Path in;
    Path out;
    Path pinFile;
    String pinEnv;
  }

  static Arguments parse(String... args) throws Failure {
    Builder b = new Builder();
    if (args.length == 0) throw usage("no command given (" + commandList() + "; --help for more)");
    String first = args[0];
    if (first.equals("--help") || first.equals("-h") || first.equals("help")) {
      if (args.length > 2) throw usage("help takes at most one command");
      b.help = true;
      if (args.length == 2) b.command = knownCommand(args[1]);
      return new Arguments(b);
    }
    b.command = knownCommand(first);
    Set<String> allowed = OPTIONS.get(b.command);
    Set<String> seen = new HashSet<>();

    for (int i = 1; i < args.length; i++) {
      String arg = args[i];
      if (arg.equals("-h")) arg = "--help";
      if (!arg.startsWith("--")) {
        throw usage(b.command + " takes no arguments other than options (--help for them)");
      }
      int equals = arg.indexOf('=');
      String name = equals < 0 ? arg : arg.substring(0, equals);
      if (name.equals("--pin")) {
        throw usage(
            "a PIN is never taken from the command line, where other users can see it:"
                + " use --pin-file FILE or --pin-env NAME, or type it when asked");
      }
      if (!allowed.contains(name)) {
        throw usage("unknown option " + name + " for " + b.command + " (" + b.command + " --help lists them)");
      }
      if (!seen.add(name)) throw usage(name + " is given twice");
      String value = null;
      if (FLAGS.contains(name)) {
        if (equals >= 0) throw usage(name + " takes no value");
      } else if (equals >= 0) {
        value = arg.substring(equals + 1);
      } else if (i + 1 < args.length) {
        value = args[++i];
      } else {
        throw usage(name + " needs a value");
      }
      switch (name) {
        case "--help":
          b.help = true;
          break;
        case "--pem":
          b.pem = true;
          break;
        case "--slot":
          b.slot = slotNumber(value);
          break;
        case "--key":
          b.key = keyIndex(value);
          break;
        case "--in":
          b.in = path(name, value);
          break;
        case "--out":
          b.out = path(name, value);
          break;
        case "--pin-file":
          b.pinFile = path(name, value);
          break;
        case "--pin-env":
          if (value.isEmpty()) throw usage("--pin-env needs the name of an environment variable");
          b.pinEnv = value;
          break;
        default:
          throw new IllegalStateException(name);
      }
    }
    if (b.help) return new Arguments(b);
    if (REQUIRED_SLOT.contains(b.command) && !seen.contains("--slot")) {
      throw usage(b.command + " needs --slot S (list shows the slots that hold a token)");
    }
    if (REQUIRED_IN.contains(b.command) && b.in == null) throw usage(b.command + " needs --in FILE");
    if (b.pinFile != null && b.pinEnv != null) throw usage("give --pin-file or --pin-env, not both");
    return new Arguments(b);
  }

  private static String knownCommand(String name) throws Failure {
    if (COMMANDS.contains(name)) return name;
    if (name.startsWith("-")) throw usage("the command comes first (" + commandList() + ")");
    throw usage("unknown command " + name + " (" + commandList() + ")");
  }

  private static String commandList() {
    return "commands: " + String.join(", ", COMMANDS);
  }

  /** A slot ID from 0 to 2^32-1; those from 2^31 on travel as negative ints. */
  private static int slotNumber(String value) throws Failure {
    try {
      if (value.startsWith("+")) throw new NumberFormatException();
      return Integer.parseUnsignedInt(value);
    } catch (NumberFormatException e) {
      throw usage("--slot takes a slot number from 0 to 4294967295, not '" + value + "'");
    }
  }

  private static int keyIndex(String value) throws Failure {
    try {
      if (value.startsWith("+")) throw new NumberFormatException();
      int index = Integer.parseInt(value);
      if (index < 0) throw new NumberFormatException();
      return index;
    } catch (NumberFormatException e) {
      throw usage("--key takes a key index from 0 to " + Integer.MAX_VALUE + ", not '" + value + "'");
    }
  }

  private static Path path(String option, String value) throws Failure {
    if (value.isEmpty()) throw usage(option + " needs a file name");
    try {
      return Path.of(value);
    } catch (java.nio.file.InvalidPathException e) {
      throw usage(option + ": '" + value + "' is not a file name");
    }
  }

  private static Failure usage(String message) {
    return new Failure(Failure.Kind.USAGE, message);
  }
}
