// The functions of libxml2 this program calls, defined here so that the
// program is not linked against libxml2 (and ICU, which it brings): each
// loads libxml2 on its first call (util/lazy_library.h) and hands its
// arguments on unchanged, so that a run that parses no XML never loads it.
// A function added to the program's use of libxml2 must be added here too,
// or the link fails naming it.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "util/lazy_library.h"

namespace {

kithsail::LazyLibrary& xml_library() {
  static kithsail::LazyLibrary library("libxml2.so.2", "libxml2");
  return library;
}

}  // namespace

// `ret (name) params` calls the library's `name` with `args`.
#define KITHSAIL_XML_FORWARD(ret, name, params, args)                          \
  extern "C" ret(name) params {                                                \
    static const auto function = xml_library().function<ret(*) params>(#name); \
    return function args;                                                      \
  }

KITHSAIL_XML_FORWARD(xmlParserCtxtPtr, xmlNewParserCtxt, (void), ())
KITHSAIL_XML_FORWARD(void, xmlFreeParserCtxt, (xmlParserCtxtPtr ctxt), (ctxt))
KITHSAIL_XML_FORWARD(void, xmlStopParser, (xmlParserCtxtPtr ctxt), (ctxt))
KITHSAIL_XML_FORWARD(xmlDocPtr, xmlCtxtReadMemory,
                     (xmlParserCtxtPtr ctxt, const char* buffer, int size, const char* url,
                      const char* encoding, int options),
                     (ctxt, buffer, size, url, encoding, options))
KITHSAIL_XML_FORWARD(xmlErrorPtr, xmlCtxtGetLastError, (void* ctx), (ctx))
KITHSAIL_XML_FORWARD(xmlNodePtr, xmlDocGetRootElement, (const xmlDoc* doc), (doc))
KITHSAIL_XML_FORWARD(void, xmlFreeDoc, (xmlDocPtr doc), (doc))
