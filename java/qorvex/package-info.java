/**
 * {@link qorvex.Token}: the tokens of a PKCS #11 module, through the native library kelvane that
 * the class loads from the first place that holds it, the jar itself last.
 */
package qorvex;
