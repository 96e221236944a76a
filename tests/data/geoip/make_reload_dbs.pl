#!/usr/bin/perl
# Writes ReloadA-Country.mmdb and ReloadB-Country.mmdb: the same layout (one network,
# 192.0.2.0/24, and a record with the same shape), so the record sits at the same
# offset in both files, with country DE in one and FR in the other.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

for my $pair (['ReloadA-Country.mmdb', 'DE'], ['ReloadB-Country.mmdb', 'FR']) {
  my ($file, $code) = @$pair;
  my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version            => 6,
    record_size           => 24,
    database_type         => 'GeoLite2-Country',
    languages             => ['en'],
    remove_reserved_networks => 0,
    description           => { en => 'Waypost reload test database' },
    map_key_type_callback => sub { $_[0] eq 'country' ? 'map' : 'utf8_string' },
  );
  $tree->insert_network('192.0.2.0/24', { country => { iso_code => $code } });
  open my $fh, '>:raw', $file or die "$file: $!";
  $tree->write_tree($fh);
  close $fh;
}
