#pragma once
// Tags as the LabelManager service exchanges them: `label_name` is the name, `color` the colour;
// `sort` and the shortcut stay on their own sides.

#include "database/DBRecords.h"

namespace GRPC {
class LabelInfo;
}

void TagToLabelInfo(const TagRecord& tag, GRPC::LabelInfo* info);
