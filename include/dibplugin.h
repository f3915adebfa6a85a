/* dibplugin.h - the binary interface between a host and the picture and
 * archive modules (ribsto.so, halvik.so, ... pafnor.so).
 *
 * A host loads a module with dlopen, asks GETPLUGININFO for its kind, offers
 * candidate files to ISSUPPORTED and then calls the image or archive exports
 * below. Every module and the host share one memory-handle table, provided by
 * the platform library (libdibplatform.so): the blocks a module hands back are
 * 16-bit handles that the host locks, reads and frees with GlobalLock,
 * GlobalUnlock and GlobalFree.
 *
 * Export ordinals of the original 16-bit modules (ELF has none; kept here as
 * documentation of the table):
 *
 *   export           image filters   Surint   archive extractors
 *   WEP                    1            1             1
 *   GETPLUGININFO          2            6             2
 *   ISSUPPORTED            3            4             3
 *   GETPICTURE             4            5             -
 *   GETPREVIEW             5            3             -
 *   GETPICTUREINFO         6            2             -
 *   GETFILE                -            -             4
 *   GETFILEINFO            -            -             5
 *   GETARCHIVEINFO         -            -             6
 */
#ifndef DIBPLUGIN_H
#define DIBPLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes, signed 16-bit. */
enum {
  ResultNotImplemented = -1,
  ResultOk = 0,
  ResultCancelled = 1,
  ResultUnknownFormat = 2,
  ResultBrokenData = 3,
  ResultNoMemory = 4,
  ResultMemoryError = 5,
  ResultReadError = 6,
  ResultBadSeek = 8,
  ResultWriteError = 9,
  ResultEndOfData = 10
};

/* Low three bits of every flag word: where the input comes from. */
enum {
  InputKindMask = 0x0007,
  InputKindFile = 0,   /* source: file name, position: byte offset in the file */
  InputKindMemory = 1  /* source: memory image, position: its length */
};

/* Archive flag bits. */
enum {
  ArchiveIgnoreCase = 0x0080,     /* GETFILEINFO: compare names without case */
  ArchiveOutputMask = 0x0700,     /* GETFILE: where the member goes */
  ArchiveOutputDirectory = 0x0000, /* destination: directory path */
  ArchiveOutputMemory = 0x0100     /* destination: uint16_t* receiving a block */
};

/* Memory block flags of GlobalAlloc. */
enum { GmemFixed = 0x0000, GmemMoveable = 0x0002, GmemZeroInit = 0x0040 };

#pragma pack(push, 1)

/* Filled by GETPICTUREINFO in the caller's memory. */
typedef struct PictureInfo {
  int32_t left;
  int32_t top;
  int32_t width;
  int32_t height;
  uint16_t xDensity;
  uint16_t yDensity;
  uint16_t bitsPerPixel;
  uint16_t textHandle; /* movable block with the comment text, or 0 */
} PictureInfo;

/* The head of every info block GETPICTURE hands back; the colour table of
 * RgbQuad entries follows at once. */
typedef struct BitmapInfoHeader {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight; /* rows, stored bottom-up */
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
} BitmapInfoHeader;

typedef struct RgbQuad {
  uint8_t rgbBlue;
  uint8_t rgbGreen;
  uint8_t rgbRed;
  uint8_t rgbReserved;
} RgbQuad;

/* One archive member, 426 bytes. The list block of GETARCHIVEINFO holds these
 * back to back; a record whose method starts with 0 ends the list. The ZIP
 * module keeps the member's flag word at offset 418 and its CRC-32 at 420,
 * inside the tail of fileName. */
typedef struct ArchiveFileInfo {
  char method[6];
  uint32_t position;
  uint32_t compressedSize;
  uint32_t originalSize;
  int32_t timestamp; /* seconds since 1970-01-01 00:00:00 UTC */
  uint8_t headerLevel;
  char path[200];     /* directory part, empty or ending in a backslash */
  char fileName[200]; /* last component */
  uint8_t reserved;
  uint16_t crc;
} ArchiveFileInfo;

#pragma pack(pop)

#ifdef __cplusplus
#define DIBPLUGIN_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define DIBPLUGIN_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
DIBPLUGIN_STATIC_ASSERT(sizeof(PictureInfo) == 24, "PictureInfo layout");
DIBPLUGIN_STATIC_ASSERT(offsetof(PictureInfo, textHandle) == 22, "PictureInfo layout");
DIBPLUGIN_STATIC_ASSERT(sizeof(BitmapInfoHeader) == 40, "BitmapInfoHeader layout");
DIBPLUGIN_STATIC_ASSERT(sizeof(ArchiveFileInfo) == 426, "ArchiveFileInfo layout");
DIBPLUGIN_STATIC_ASSERT(offsetof(ArchiveFileInfo, position) == 6, "ArchiveFileInfo layout");
DIBPLUGIN_STATIC_ASSERT(offsetof(ArchiveFileInfo, headerLevel) == 22, "ArchiveFileInfo layout");
DIBPLUGIN_STATIC_ASSERT(offsetof(ArchiveFileInfo, path) == 23, "ArchiveFileInfo layout");
DIBPLUGIN_STATIC_ASSERT(offsetof(ArchiveFileInfo, fileName) == 223, "ArchiveFileInfo layout");
DIBPLUGIN_STATIC_ASSERT(offsetof(ArchiveFileInfo, crc) == 424, "ArchiveFileInfo layout");

/* A nonzero answer asks the module to stop. userData is handed on unchanged. */
typedef int16_t (*ProgressCallback)(int16_t done, int16_t total, intptr_t userData);

/* Function types of the exports, for dlsym. */
typedef int16_t (*WepFunction)(int16_t exitType);
typedef int16_t (*GetPluginInfoFunction)(int16_t index, char *buffer, int16_t bufferSize);
/* head: a value up to 0xFFFF is an open file handle positioned at the data;
 * anything larger points to at least 2,048 readable bytes of the data. */
typedef int16_t (*IsSupportedFunction)(const char *fileName, uintptr_t head);
typedef int16_t (*GetPictureInfoFunction)(const char *source, int32_t position, uint16_t flags,
                                          PictureInfo *info);
typedef int16_t (*GetPictureFunction)(const char *source, int32_t position, uint16_t flags,
                                      uint16_t *infoHandle, uint16_t *bitsHandle,
                                      ProgressCallback progress, intptr_t userData);
typedef GetPictureFunction GetPreviewFunction;
typedef int16_t (*GetArchiveInfoFunction)(const char *source, int32_t position, uint16_t flags,
                                          uint16_t *listHandle);
typedef int16_t (*GetFileInfoFunction)(const char *source, int32_t position,
                                       const char *memberName, uint16_t flags,
                                       ArchiveFileInfo *info);
typedef int16_t (*GetFileFunction)(const char *source, int32_t position, void *destination,
                                   uint16_t flags, ProgressCallback progress, intptr_t userData);

/* Platform calls a host needs (libdibplatform.so). */
uint16_t GlobalAlloc(uint16_t flags, uint32_t size);
void *GlobalLock(uint16_t handle);
int GlobalUnlock(uint16_t handle);
uint16_t GlobalReAlloc(uint16_t handle, uint32_t size, uint16_t flags);
uint16_t GlobalFree(uint16_t handle); /* 0 on success */
uint32_t GlobalSize(uint16_t handle);
uint16_t GlobalHandle(const void *pointer);

int16_t _lopen(const char *path, int16_t mode);
uint16_t _lread(int16_t file, void *buffer, uint16_t count);
int32_t _llseek(int16_t file, int32_t offset, int16_t origin);
int16_t _lclose(int16_t file);
int16_t _lcreat(const char *path, int16_t attributes);
uint16_t _lwrite(int16_t file, const void *buffer, uint16_t count);
int32_t _hwrite(int16_t file, const void *buffer, int32_t count);

/* Receives what a module would show in a message box. The default handler
 * writes "caption: text" as one line to standard error. Null restores it. */
typedef void (*MessageHandler)(const char *text, const char *caption, uint16_t style);
void SetMessageHandler(MessageHandler handler);

#ifdef __cplusplus
}
#endif

#endif /* DIBPLUGIN_H */
