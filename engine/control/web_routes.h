// Helpers of the control routes that callers and tests reach too: the check
// of Base64 request values and the removal of secrets from every answer that
// leaves the process. The routes themselves are WebComponent operations
// (control/web.h).
#pragma once

#include <json/value.h>

#include <string>

// A request parameter as a number: a JSON number, or a text that holds
// only a number (as a query string may give it); false otherwise or for NaN.
bool RequestNumber(Json::Value const& value, double* out);

// True when the text, trimmed of white space, is standard Base64: a length
// that is a multiple of 4, only alphabet characters and at most two "=" at
// the end.
bool IsBase64Text(std::string const& text);

// True for a setting or member name that holds a secret: "encrypt" and any
// name that speaks of a key, token, secret, password or private data
// ("slicingKey", "api_auth_token"), case-insensitively.
bool IsSecretName(std::string const& name);

// Removes every member with a secret name from value, at any depth.
void RemoveSecrets(Json::Value& value);
