package qorvex.provider;

import java.security.InvalidParameterException;

/** Which token a provider uses: the first slot with a token, a slot ID, or a token label. */
final class TokenSelection {
  static final TokenSelection FIRST = new TokenSelection(null, null);

  /** The slot ID, or null. */
  final Integer slot;
  /** The label, trailing blanks removed, or null. */
  final String label;

  private TokenSelection(Integer slot, String label) {
    this.slot = slot;
    this.label = label;
  }

  static TokenSelection parse(String argument) {
    String usage = "; the Kelvane provider takes slot=<slot ID> or label=<token label>";
    if (argument == null || argument.isBlank()) {
      throw new InvalidParameterException("the provider argument is empty" + usage);
    }
    String text = argument.strip();
    if (text.startsWith("slot=")) {
      String number = text.substring(5).strip();
      try {
        return new TokenSelection(Integer.parseUnsignedInt(number), null);
      } catch (NumberFormatException e) {
        throw new InvalidParameterException(
            "provider argument '" + argument + "': '" + number + "' is not a slot ID (an unsigned 32-bit decimal number)" + usage);
      }
    }
    if (text.startsWith("label=")) {
      String label = stripTrailingBlanks(argument.substring(argument.indexOf('=') + 1));
      if (label.isEmpty()) throw new InvalidParameterException("provider argument '" + argument + "': the label is empty" + usage);
      return new TokenSelection(null, label);
    }
    throw new InvalidParameterException("provider argument '" + argument + "' is neither slot=... nor label=..." + usage);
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
