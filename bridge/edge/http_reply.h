// Replies the transports write themselves.
#pragma once

#include <string>

struct mg_connection;

namespace bridge {

// Headers and body in one write; close ends the connection after it.
void SendText(mg_connection *conn, int status, const char *statusText, const std::string &body, bool close);
// A refusal ends the connection, so whatever body it announced is never
// read. Returns the status.
int Refuse(mg_connection *conn, int status, const char *statusText, const char *body);

}  // namespace bridge
