// Looking a route up in the table (the rows are in RouteRows.cpp).
#include "server/web/Routes.h"

#include "server/web/WebText.h"

namespace tarvo::server {

const TRoute* FindRoute(std::string_view method, std::string_view path) {
  for (const TRoute& route : RouteTable()) {
    if (route.Method && method != route.Method) continue;
    if (EqualsNoCase(path, route.Path)) return &route;
  }
  return nullptr;
}

size_t RouteIndex(const TRoute& route) { return static_cast<size_t>(&route - RouteTable().data()); }

}  // namespace tarvo::server
