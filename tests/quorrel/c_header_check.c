/* The public header is plain C: this file only has to compile as C99. */
#include "DDSExport.h"

#include <stddef.h>

typedef char bool_is_32_bits[sizeof(BOOL) == 4 ? 1 : -1];
typedef char record_fields_in_order[offsetof(DDS_CommonMessage, message) >
                                            offsetof(DDS_CommonMessage, seq)
                                        ? 1
                                        : -1];

static BOOL on_common(const DDS_CommonMessage* m, const char* json, void* user_data) {
  (void)json;
  (void)user_data;
  return m != NULL;
}

void quorrel_c_header_check(void) {
  void* sub = DDS_CreateCommonSubscriber("topic", 100u, on_common, NULL);
  DDS_DestroyCommonSubscriber(sub);
}
