// Every vendor the gateway knows, one line each; its own file says the rest.
#include "translate/vendor.h"

namespace ondrel::gw {

#define ONDREL_VENDORS(X)                                                                                              \
    X(llm)                                                                                                             \
    X(libretranslate)                                                                                                  \
    X(deepl)                                                                                                           \
    X(google)                                                                                                          \
    X(azure)                                                                                                           \
    X(baidu)                                                                                                           \
    X(tencent)                                                                                                         \
    X(youdao)

#define ONDREL_DECLARE_VENDOR(name) extern const Vendor name##_vendor;
ONDREL_VENDORS(ONDREL_DECLARE_VENDOR)

const std::vector<const Vendor *> &vendors()
{
#define ONDREL_LIST_VENDOR(name) &name##_vendor,
    static const std::vector<const Vendor *> all{ONDREL_VENDORS(ONDREL_LIST_VENDOR)};
    return all;
}

} // namespace ondrel::gw
