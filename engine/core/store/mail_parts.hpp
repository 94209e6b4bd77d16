#pragma once
// The address and attachment records of a message are message parsing's records.
#include "core/mime/address_attachment_records.hpp"
