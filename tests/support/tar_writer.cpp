/*
 * Builds a tar archive in memory with libarchive, whose write callback appends each block to the
 * array that is returned. Members are written in the order given: a header, then the content for
 * regular files.
 */
#include "support/tar_writer.h"

#include <archive_entry.h>

namespace {

la_ssize_t appendBytes(struct archive *, void *data, const void *buffer, size_t length)
{
    static_cast<QByteArray *>(data)->append(static_cast<const char *>(buffer), qsizetype(length));
    return la_ssize_t(length);
}

} // namespace

QByteArray makeTar(const QList<TarMember> &members, int filter)
{
    QByteArray out;
    struct archive *a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    // Other filter values leave the tar uncompressed. Format and filter must be chosen before the
    // archive is opened.
    if (filter == ARCHIVE_FILTER_GZIP)
        archive_write_add_filter_gzip(a);
    else if (filter == ARCHIVE_FILTER_BZIP2)
        archive_write_add_filter_bzip2(a);
    archive_write_open(a, &out, nullptr, appendBytes, nullptr);
    for (const TarMember &m : members) {
        struct archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.constData());
        archive_entry_set_mtime(e, TarMemberTime, 0);
        archive_entry_set_filetype(e, m.type == 'd'   ? AE_IFDIR
                                          : m.type == 'l' ? AE_IFLNK
                                          : m.type == 'p' ? AE_IFIFO
                                                          : AE_IFREG);
        // Directories and links have fixed permissions; the member's own mode applies to the rest.
        archive_entry_set_perm(e, m.type == 'd' ? 0755 : m.type == 'l' ? 0777 : m.mode);
        if (m.type == 'l')
            archive_entry_set_symlink(e, m.target.constData());
        // The size belongs in the header, so it must be set before the header is written.
        if (m.type == '-')
            archive_entry_set_size(e, m.content.size());
        archive_write_header(a, e);
        if (m.type == '-')
            archive_write_data(a, m.content.constData(), size_t(m.content.size()));
        archive_entry_free(e);
    }
    // Closing sends the end-of-archive blocks and any compressed remainder through the callback,
    // so out is complete only afterwards.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}
