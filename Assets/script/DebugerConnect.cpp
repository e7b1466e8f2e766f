// Server selection panel (placeholder: the endpoint table).
#include "Assets/script/Debuger.h"

#ifndef GC_SEA_HOST
#define GC_SEA_HOST "sea-gateway.example.com"
#endif
#ifndef GC_SEA_IP
#define GC_SEA_IP "192.0.2.10"
#endif
#ifndef GC_EU_HOST
#define GC_EU_HOST "eu-gateway.example.com"
#endif

namespace Base {

namespace {
std::vector<Debuger::ConnectOption>& optionsStorage() {
    static std::vector<Debuger::ConnectOption> options{
        Debuger::ConnectOption("SEA", GC_SEA_HOST, 50000, 40372),
        Debuger::ConnectOption("SEA-IP", GC_SEA_IP, 50000, 40372),
        Debuger::ConnectOption("EU", GC_EU_HOST, 50000, 30383),
    };
    return options;
}
}  // namespace

const std::vector<Debuger::ConnectOption>& Debuger::connectOptions() { return optionsStorage(); }
void Debuger::SetConnectOptions(std::vector<ConnectOption> options) { optionsStorage() = std::move(options); }

// placeholder until the panel lands
void Debuger::drawConnectOptions() {}

}  // namespace Base
