// Dynamic JSON documents: json::Value, json::Object and json::Array are
// Boost.JSON's types. Parse reads one strictly (json.h); Marshal writes one
// by Go's rules, members in the order they stand.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "internal/base/json/json.h"
