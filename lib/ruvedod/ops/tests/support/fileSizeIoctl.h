/*
 * An ioctl stand-in for tests that put an image file where a block device is expected: the
 * device size query answers the file's length, every other request fails with ENOTTY.
 */
#pragma once

namespace RuveDodTest {

int FileSizeIoctl(int fd, unsigned long request, void *arg);

} // namespace RuveDodTest
