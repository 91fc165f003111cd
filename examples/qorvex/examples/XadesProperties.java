package qorvex.examples;

import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.cert.CertificateEncodingException;
import java.security.cert.X509Certificate;
import java.time.Instant;
import java.time.temporal.ChronoUnit;
import java.util.Base64;
import javax.xml.XMLConstants;
import javax.xml.crypto.dsig.DigestMethod;
import javax.xml.crypto.dsig.XMLSignature;
import org.w3c.dom.Document;
import org.w3c.dom.Element;

/**
 * The XAdES-BES qualifying properties of an XML signature: its signing time and the SHA-256 of
 * the signer's certificate (SigningCertificateV2), as signed properties that the signature
 * references by their Id.
 */
final class XadesProperties {
  static final String NAMESPACE = "http://uri.etsi.org/01903/v1.3.2#";
  /** The Type of the signature's reference to the signed properties. */
  static final String SIGNED_PROPERTIES_TYPE = "http://uri.etsi.org/01903#SignedProperties";

  /** The QualifyingProperties element, for the signature's ds:Object. */
  final Element qualifying;
  /** Its SignedProperties element, whose Id the signature's second reference names. */
  final Element signed;

  private XadesProperties(Element qualifying, Element signed) {
    this.qualifying = qualifying;
    this.signed = signed;
  }

  /**
   * The properties of the signature with Id {@code signatureId}, made at {@code time} by the key of
   * {@code certificate}, as elements of {@code document} that no node holds yet.
   */
  static XadesProperties of(Document document, String signatureId, X509Certificate certificate, Instant time)
      throws CertificateEncodingException, NoSuchAlgorithmException {
    Element qualifying = element(document, "QualifyingProperties");
    // Declared here, where exclusive canonicalisation of the signed properties finds them.
    qualifying.setAttributeNS(XMLConstants.XMLNS_ATTRIBUTE_NS_URI, "xmlns:xades", NAMESPACE);
    qualifying.setAttributeNS(XMLConstants.XMLNS_ATTRIBUTE_NS_URI, "xmlns:ds", XMLSignature.XMLNS);
    qualifying.setAttribute("Target", "#" + signatureId);
    Element signed = append(qualifying, element(document, "SignedProperties"));
    signed.setAttribute("Id", signatureId + "-signed-properties");
    Element signature = append(signed, element(document, "SignedSignatureProperties"));
    append(signature, element(document, "SigningTime"))
        .setTextContent(time.truncatedTo(ChronoUnit.SECONDS).toString());
    Element digest = append(append(append(signature, element(document, "SigningCertificateV2")),
        element(document, "Cert")), element(document, "CertDigest"));
    append(digest, document.createElementNS(XMLSignature.XMLNS, "ds:DigestMethod"))
        .setAttribute("Algorithm", DigestMethod.SHA256);
    append(digest, document.createElementNS(XMLSignature.XMLNS, "ds:DigestValue")).setTextContent(
        Base64.getEncoder().encodeToString(MessageDigest.getInstance("SHA-256").digest(certificate.getEncoded())));
    return new XadesProperties(qualifying, signed);
  }

  private static Element element(Document document, String name) {
    return document.createElementNS(NAMESPACE, "xades:" + name);
  }

  private static Element append(Element parent, Element child) {
    parent.appendChild(child);
    return child;
  }
}
