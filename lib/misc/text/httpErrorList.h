/*
 * The HTTP error codes of the libraries and their message texts, one row each, in code order
 * from 0 without gaps:
 *
 *    HTTP_ERROR(enumerator, code, message id, English text)
 *
 * The message string of a code is "@&!*@*@(" message id ")" English text. The enum of
 * httpUtil.h, the lookup of httpUtil.cpp and its tests are all made from these rows.
 */
HTTP_ERROR(HTTP_ERR_SUCCESS, 0, "msg.http.success", "Success")
HTTP_ERROR(HTTP_ERR_NOTINITED, 1, "msg.http.notinited", "HTTP library not initialized")
HTTP_ERROR(HTTP_ERR_CONNECT, 2, "msg.http.connect", "HTTP connection error")
HTTP_ERROR(HTTP_ERR_FILE_NOT_FOUND, 3, "msg.http.fileNotFound", "HTTP file not found error")
HTTP_ERROR(HTTP_ERR_INVAL, 4, "msg.http.inval", "Invalid parameters")
HTTP_ERROR(HTTP_ERR_IO, 5, "msg.http.io", "HTTP I/O failure after all retry attempts")
HTTP_ERROR(HTTP_ERR_ASOCK, 6, "msg.http.asock", "HTTP socket error")
HTTP_ERROR(HTTP_ERR_CORRUPT_DATA, 7, "msg.http.corruptData", "Corrupt server response on connection")
HTTP_ERROR(HTTP_ERR_ERROR_RESPONSE, 8, "msg.http.errorResponse", "Server sent error response")
HTTP_ERROR(HTTP_ERR_IO_TIMEOUT, 9, "msg.http.ioTimeOut", "HTTP I/O timed out")
HTTP_ERROR(HTTP_ERR_DISCONNECTED, 10, "msg.http.disconnected", "HTTP connection disconnected")
HTTP_ERROR(HTTP_ERR_GENERIC, 11, "msg.http.generic", "HTTP error")
