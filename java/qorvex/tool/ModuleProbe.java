package qorvex.tool;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;

/**
 * Asks the module itself what it answers, in a JVM of its own that {@link ModuleDiagnosis}
 * starts: qorvex.Token gives only -1 or null, never the module's result. It goes through the
 * JDK's own PKCS #11 wrapper (package sun.security.pkcs11.wrapper, opened to it by the command
 * line) and makes only calls that need no PIN: C_Initialize, C_GetInfo, C_GetSlotList and, for a
 * slot, C_GetSlotInfo, C_GetTokenInfo, C_OpenSession and C_CloseSession.
 *
 * <p>Writes one line per step on standard output: "call NAME" before a call and "answer NAME HEX
 * TEXT" after it; "description TEXT", "slots N" and the token's "flags HEX" with what the module
 * told; "load TEXT" when the module cannot be loaded, "unavailable TEXT" when the wrapper cannot
 * be used. It stops at the first call that fails. The module writes to the same output, so each
 * line begins with the mark the probe is given, which the module does not know, and a space.
 */
public final class ModuleProbe {
  private static final String WRAPPER = "sun.security.pkcs11.wrapper.";
  private static final long CKF_SERIAL_SESSION = 4;

  /** The wrapper's class: its public methods, not those of the subclass getInstance hands out. */
  private static Class<?> api;
  private static String mark;

  private ModuleProbe() {}

  /** An answer other than CKR_OK: the probe ends there. */
  private static final class Refused extends Exception {
    private static final long serialVersionUID = 1L;
  }

  public static void main(String[] args) {
    if (args.length < 2 || args.length > 3) {
      System.err.println("ModuleProbe is started by the kelvane tool, not by hand");
      System.exit(2);
    }
    mark = args[0];
    try {
      probe(args[1], args.length == 3 ? Long.parseUnsignedLong(args[2]) : null);
    } catch (Refused stopped) {
      // The failing answer is already written.
    } catch (ReflectiveOperationException | LinkageError | RuntimeException e) {
      say("unavailable " + oneLine(e.toString()));
    }
  }

  /**
   * One line of the report, flushed at once: a call that hangs must find its "call" line out. It
   * starts on a line of its own, as the module may have left half a line of its own output.
   */
  private static void say(String line) {
    System.out.println("\n" + mark + " " + line);
    System.out.flush();
  }

  private static void probe(String modulePath, Long slot) throws ReflectiveOperationException, Refused {
    Class<?> pkcs11 = Class.forName(WRAPPER + "PKCS11");
    api = pkcs11;
    Class<?> initArgs = Class.forName(WRAPPER + "CK_C_INITIALIZE_ARGS");
    Class<?> notify = Class.forName(WRAPPER + "CK_NOTIFY");
    Method getInstance = pkcs11.getMethod("getInstance", String.class, String.class, initArgs, boolean.class);

    // The module is loaded, its list fetched and C_Initialize called with NULL, all in getInstance.
    say("call C_Initialize");
    Object module;
    try {
      module = getInstance.invoke(null, modulePath, "C_GetFunctionList", null, false);
    } catch (InvocationTargetException e) {
      Throwable cause = e.getCause();
      if (cause instanceof java.io.IOException) {
        say("load " + oneLine(String.valueOf(cause.getMessage())));
        throw new Refused();
      }
      answer("C_Initialize", cause);
      throw new Refused();
    }
    answer("C_Initialize", null);

    Object info = call(module, "C_GetInfo", new Class<?>[0]);
    say("description " + oneLine(new String((char[]) info.getClass().getField("libraryDescription").get(info)).trim()));
    long[] slots = (long[]) call(module, "C_GetSlotList", new Class<?>[] {boolean.class}, false);
    say("slots " + slots.length);
    if (slot == null) return;

    call(module, "C_GetSlotInfo", new Class<?>[] {long.class}, slot);
    Object token = call(module, "C_GetTokenInfo", new Class<?>[] {long.class}, slot);
    say("flags 0x" + Long.toHexString(token.getClass().getField("flags").getLong(token)));
    long session =
        (Long)
            call(module, "C_OpenSession", new Class<?>[] {long.class, long.class, Object.class, notify},
                slot, CKF_SERIAL_SESSION, null, null);
    call(module, "C_CloseSession", new Class<?>[] {long.class}, session);
  }

  private static Object call(Object module, String name, Class<?>[] types, Object... args)
      throws ReflectiveOperationException, Refused {
    say("call " + name);
    try {
      Object result = api.getMethod(name, types).invoke(module, args);
      answer(name, null);
      return result;
    } catch (InvocationTargetException e) {
      answer(name, e.getCause());
      throw new Refused();
    }
  }

  /** Writes the answer of a call: CKR_OK without a failure, else the module's result. */
  private static void answer(String name, Throwable failure) throws ReflectiveOperationException {
    if (failure == null) {
      say("answer " + name + " 0x0 CKR_OK");
    } else if (failure.getClass().getName().equals(WRAPPER + "PKCS11Exception")) {
      long code = (Long) failure.getClass().getMethod("getErrorCode").invoke(failure);
      say("answer " + name + " 0x" + Long.toHexString(code) + " " + oneLine(failure.getMessage()));
    } else {
      say("unavailable " + name + ": " + oneLine(failure.toString()));
    }
  }

  private static String oneLine(String text) {
    return text.replace('\n', ' ').replace('\r', ' ');
  }
}
