/**
 * The JCA provider {@link qorvex.provider.KelvaneProvider} over {@link qorvex.Token}: the token's
 * certificates as a key store, and PKCS #1 v1.5 signatures and decryption with its RSA keys.
 * Everything else of the package is reached through the JCA alone.
 */
package qorvex.provider;
