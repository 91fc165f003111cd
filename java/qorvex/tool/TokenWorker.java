package qorvex.tool;

import java.io.BufferedInputStream;
import java.io.BufferedOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.util.Arrays;
import qorvex.Token;

/**
 * The token process that {@link TokenProcess} starts: it makes the calls into {@link Token} that
 * arrive on standard input, one at a time, and answers each on standard output, behind the marker
 * that ends whatever the library printed during the call. Ends at the end of its input.
 */
public final class TokenWorker {
  private TokenWorker() {}

  public static void main(String[] args) throws IOException {
    if (args.length != 1) {
      System.err.println("TokenWorker is started by the kelvane tool, not by hand");
      System.exit(2);
    }
    byte[] marker = TokenProcess.marker(args[0]);
    DataInputStream in = new DataInputStream(new BufferedInputStream(new FileInputStream(FileDescriptor.in)));
    DataOutputStream out =
        new DataOutputStream(new BufferedOutputStream(new FileOutputStream(FileDescriptor.out)));
    // Standard output carries the library's lines and the answers, nothing else.
    System.setOut(System.err);

    String loadFailure = null;
    try {
      Class.forName(Token.class.getName());
    } catch (LinkageError | ClassNotFoundException e) {
      loadFailure = why(e);
    }
    out.write(marker);
    out.writeBoolean(loadFailure == null);
    out.writeUTF(loadFailure == null ? "" : loadFailure);
    out.flush();
    if (loadFailure != null) return;

    int call;
    while ((call = in.read()) >= 0) {
      answer(call, in, out, marker);
      out.flush();
    }
  }

  /**
   * What made loading fail, from the innermost cause that says: a library that is not found
   * gives its own message, a failing class initialiser (native access denied) only its cause.
   */
  static String why(Throwable failure) {
    Throwable told = failure;
    for (Throwable t = failure; t != null; t = t.getCause()) {
      told = t;
      if (t.getMessage() != null) break;
    }
    if (told.getMessage() == null) return told.getClass().getName();
    if (told instanceof UnsatisfiedLinkError) return told.getMessage();
    return told.getClass().getSimpleName() + ": " + told.getMessage();
  }

  private static void answer(int call, DataInputStream in, DataOutputStream out, byte[] marker)
      throws IOException {
    switch (call) {
      case TokenProcess.INITIALIZE:
        {
          long result = Token.initialize();
          out.write(marker);
          out.writeLong(result);
          break;
        }
      case TokenProcess.GET_TOKENS:
        {
          int[] slots = Token.getTokens();
          out.write(marker);
          out.writeInt(slots.length);
          for (int slot : slots) out.writeInt(slot);
          break;
        }
      case TokenProcess.IS_TOKEN_PRESENT:
        {
          int slot = in.readInt();
          int result = Token.isTokenPresent(0, slot);
          out.write(marker);
          out.writeInt(result);
          break;
        }
      case TokenProcess.GET_TOKEN_INFO:
        {
          int slot = in.readInt();
          Token token = new Token();
          long result = token.getTokenInfo(0, slot);
          out.write(marker);
          out.writeLong(result);
          writeText(out, token.readerName);
          writeText(out, token.manufacturer);
          writeText(out, token.serialNumber);
          writeText(out, token.label);
          break;
        }
      case TokenProcess.LOGIN:
        {
          int slot = in.readInt();
          byte[] pin = readBytes(in);
          long result = Token.login(0, slot, pin);
          Arrays.fill(pin, (byte) 0);
          out.write(marker);
          out.writeLong(result);
          break;
        }
      case TokenProcess.LOGOUT:
        {
          int session = in.readInt();
          int result = Token.logout(0, session);
          out.write(marker);
          out.writeInt(result);
          break;
        }
      case TokenProcess.SIGN:
      case TokenProcess.DECRYPT:
        {
          int session = in.readInt();
          byte[] data = readBytes(in);
          int key = in.readInt();
          byte[] result =
              call == TokenProcess.SIGN ? Token.sign(0, session, data, key) : Token.decrypt(0, session, data, key);
          out.write(marker);
          TokenProcess.writeBytes(out, result);
          if (result != null && call == TokenProcess.DECRYPT) Arrays.fill(result, (byte) 0);
          break;
        }
      case TokenProcess.GET_CERT:
        {
          int slot = in.readInt();
          int key = in.readInt();
          byte[] result = Token.getCert(0, slot, key);
          out.write(marker);
          TokenProcess.writeBytes(out, result);
          break;
        }
      default:
        throw new IOException("unknown call " + call);
    }
  }

  private static byte[] readBytes(DataInputStream in) throws IOException {
    byte[] bytes = TokenProcess.readBytes(in);
    if (bytes == null) throw new IOException("a null array where data were expected");
    return bytes;
  }

  private static void writeText(DataOutputStream out, String text) throws IOException {
    out.writeBoolean(text != null);
    if (text != null) out.writeUTF(text);
  }
}
