package qorvex.provider;

import java.security.InvalidParameterException;

/**
 * Which token a provider uses (the first slot with a token, a slot ID, or a token label), and
 * whether its key stores use the pairing memo.
 */
final class TokenSelection {
  static final TokenSelection FIRST = new TokenSelection(null, null, true);

  private static final String USAGE =
      "; the Kelvane provider takes slot=<slot ID> or label=<token label>, either followed by ,memo=off, or memo=off alone";

  /** The slot ID, or null. */
  final Integer slot;
  /** The label, trailing blanks removed, or null. */
  final String label;
  /** False when the argument says memo=off. */
  final boolean memo;

  private TokenSelection(Integer slot, String label, boolean memo) {
    this.slot = slot;
    this.label = label;
    this.memo = memo;
  }

  /**
   * {@code slot=ID} or {@code label=LABEL}, optionally followed by {@code ,memo=off} (or {@code
   * ,memo=on}); or {@code memo=off} alone for the first slot. A label is taken as it is up to a
   * final ",memo=", so that it may hold commas of its own.
   */
  static TokenSelection parse(String argument) {
    if (argument == null || argument.isBlank()) {
      throw new InvalidParameterException("the provider argument is empty" + USAGE);
    }
    String selection = argument;
    boolean memo = true;
    int comma = argument.lastIndexOf(",memo=");
    if (argument.strip().startsWith("memo=")) {
      memo = memoSetting(argument.strip(), argument);
      selection = null;
    } else if (comma >= 0) {
      memo = memoSetting(argument.substring(comma + 1).strip(), argument);
      selection = argument.substring(0, comma);
    }
    if (selection == null) return new TokenSelection(null, null, memo);
    String text = selection.strip();
    if (text.startsWith("slot=")) {
      String number = text.substring(5).strip();
      try {
        return new TokenSelection(Integer.parseUnsignedInt(number), null, memo);
      } catch (NumberFormatException e) {
        throw new InvalidParameterException(
            "provider argument '" + argument + "': '" + number + "' is not a slot ID (an unsigned 32-bit decimal number)" + USAGE);
      }
    }
    if (text.startsWith("label=")) {
      String label = stripTrailingBlanks(selection.substring(selection.indexOf('=') + 1));
      if (label.isEmpty()) throw new InvalidParameterException("provider argument '" + argument + "': the label is empty" + USAGE);
      return new TokenSelection(null, label, memo);
    }
    throw new InvalidParameterException("provider argument '" + argument + "' is neither slot=... nor label=..." + USAGE);
  }

  private static boolean memoSetting(String setting, String argument) {
    if (setting.equals("memo=off")) return false;
    if (setting.equals("memo=on")) return true;
    throw new InvalidParameterException("provider argument '" + argument + "': '" + setting + "' is neither memo=off nor memo=on" + USAGE);
  }

  /** A token label as the module pads it, compared with its trailing blanks removed. */
  static String stripTrailingBlanks(String text) {
    int end = text.length();
    while (end > 0 && text.charAt(end - 1) == ' ') end--;
    return text.substring(0, end);
  }

  @Override
  public String toString() {
    if (slot != null) return "slot " + Integer.toUnsignedString(slot);
    if (label != null) return "the token labelled '" + label + "'";
    return "the first slot that holds a token";
  }
}
