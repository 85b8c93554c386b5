/*
 * Segmentation on put: the walk that measures the segments of a message the
 * kernel cuts (kqiPutMsgSegments, put_message.h, does the cut), so that no
 * header and no command-format structure is split between two segments.
 *
 * What the walk knows at the front of the data (integers in the encoding in
 * force):
 *   "KJH....." chained headers: length at 8, then encoding, character set
 *              and format of what follows at 12, 16 and 20
 *   "KJDEAD  " 172 bytes, what follows at 108, 112, 116
 *   "KJXMIT  " 428 bytes, what follows at 128, 132, 136
 *   "KJTRIG  " 684 bytes in version 1, else 732; data follows
 *   "KJADMIN ", "KJEVENT ", "KJPCF   " structures of type (0) and length (4),
 *              the KJCFH first: as many whole ones as a segment holds
 * Anything else is data. A length that cannot be the header's or
 * structure's, or runs past the data, and a structure of type 0 end the
 * walk: what is left is taken as data, cut at the segment size. The walk
 * reads only within the data it is given.
 *
 * Nothing here keeps state of its own or takes a lock.
 */
#ifndef LQM_KERNEL_PUT_SEGMENTS_H
#define LQM_KERNEL_PUT_SEGMENTS_H

#include "kernel_interface.h"

KJM_BEGIN_C

/* Where the walk stands: the format, encoding and character set in force; 1 once in the data. */
typedef struct kqiSegmentWalk {
  char Format[8];
  int32_t Encoding;
  int32_t CodedCharSetId;
  int32_t InData;
} kqiSegmentWalk;

/*
 * The length of the segment that starts at data (remaining bytes left, at
 * least 1) for segments of at most size bytes: whole headers and structures
 * while they fit, the full size once in the data; *walk moves past them. 0
 * when the first header or structure alone is larger than a segment.
 */
KJM_EXPORT uint32_t kqiNextSegmentLength(kqiSegmentWalk *walk, const uint8_t *data, uint32_t remaining,
                                         uint32_t size) KJM_NOEXCEPT;

KJM_END_C

#endif
