// Replies the transports write themselves.
#pragma once

#include <string>

#include <cstddef>

struct mg_callbacks;
struct mg_connection;
struct mg_context;

namespace bridge {

// civetweb started with these options and callbacks; null with civetweb's
// own words in *why.
mg_context *StartCivetweb(const char **config, const mg_callbacks &callbacks, void *user, std::string *why);
// A request's body, up to size bytes: how many were read.
size_t ReadBody(mg_connection *conn, char *out, size_t size);

// Headers and body in one write; close ends the connection after it.
void SendText(mg_connection *conn, int status, const char *statusText, const std::string &body, bool close);
// A refusal ends the connection, so whatever body it announced is never
// read. Returns the status.
int Refuse(mg_connection *conn, int status, const char *statusText, const char *body);

}  // namespace bridge
