/*
 * Parallels 2.x images for the tests, made by qemu: qemu writes its own variant (16 KiB
 * clusters, a table counted in clusters), which turns into the classic form by its magic and
 * a table counted in sectors.
 */
#pragma once

#include <string>

namespace RuveDodTest {

/* 64 MiB, blocks of 32 sectors; data at blocks 0, 6, 7 and 3840, the rest unallocated. */
constexpr unsigned kQemuParallelsSectors = 131072;
constexpr unsigned kQemuParallelsBlock = 32;
/*
 * Makes `image` with qemu-img and qemu-io and converts it in place; `qemuCopy` keeps qemu's
 * own form. False when a tool fails.
 */
bool MakeQemuParallels2x(const std::string &image, const std::string &qemuCopy);
/*
 * Makes `image` (kQemuParallelsSectors sectors) in qemu's own form with the given cluster
 * size ("16K" ... "1M"), with data written by qemu-io at the start, across the cluster
 * boundaries at 1 MiB and 2 MiB, and in the last sector. False when a tool fails.
 */
bool MakeQemuParallels(const std::string &image, const std::string &clusterSize);

} // namespace RuveDodTest
