// What the null drivers mean for the nodes above them.
#pragma once

struct BlockNode;

// Whether every successful read of bs writes the whole of its buffer.  A
// null node without "read-zeroes" leaves the buffer as it is, and so does
// any node whose reads may reach one below it; every other driver fills
// what it reads, holes and the bytes past a file's end included.
bool bdrv_reads_fill_buffer(BlockNode *bs);
