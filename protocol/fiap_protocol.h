/*
 * The names of the protocol, written once for every client in the tree:
 * the four console programs (client/, gateway/, fetch/), the fiap library
 * (libfiap/) and the site's settings header (cmake/fiap_settings.h.in).
 *
 * They are string literal macros, not constants, so that the four programs
 * can join them with the texts around them at compile time, into their
 * fixed request frame, with nothing built at run time.
 */
#ifndef FIAP_PROTOCOL_H
#define FIAP_PROTOCOL_H

/* The namespace of the SOAP 1.1 envelope. */
#define FIAP_SOAP_ENVELOPE_NS "http://schemas.xmlsoap.org/soap/envelope/"
/* The namespace of the service's messages (dataRQ, queryRQ and their
 * answers); each SOAPAction is this followed by the action's word. */
#define FIAP_SOAP_NS "http://soap.fiap.org/"
/* The namespace of the transport schema: transport, header, body, point. */
#define FIAP_TRANSPORT_NS "http://gutp.jp/fiap/2009/11/"

/* The SOAPAction of a write and of a query. */
#define FIAP_DATA_ACTION FIAP_SOAP_NS "data"
#define FIAP_QUERY_ACTION FIAP_SOAP_NS "query"

/* Where the storage serves the protocol on its host. */
#define FIAP_SERVICE_PATH "/axis2/services/FIAPStorage"

#endif
