/*
 * Copies a stored tag's id, name and colour into a LabelInfo message.
 */
#include "rpc/LabelConverters.h"

#include "common.pb.h"

void TagToLabelInfo(const TagRecord& tag, GRPC::LabelInfo* info) {
  info->set_id(tag.id);
  info->set_label_name(tag.name);
  info->set_color(tag.color);
}
