// The built-in forms document. The forms define the columns of every CSV
// table and database table, so changing a field here changes stored files:
// keep keys, sub-keys, types and labels as they are and add new columns in a
// user's forms file (inside a database form's OTHER group) instead.
#include "foundation/DefaultMetaForms.h"

namespace {

// The whole built-in forms document, kept as one raw string literal so the XML needs no escaping.
// The literal begins with the XML declaration and has no leading newline before it, because an XML
// declaration is only valid at the very start of a document. The closing delimiter sits on its own
// line, so the text ends with a newline after </MetaForms>. Only the sequence )XML" ends the
// literal, so brackets, braces and quotes in sub-keys such as {alternates}[0] or [1]{gain} are
// safe inside it. The anonymous namespace keeps the array private to this file; the two functions
// below are its only way out.
const char kText[] = R"XML(<?xml version="1.0" encoding="UTF-8"?>
<MetaForms xmlns="urn:noctivagrant:metaforms" name="Noctivagrant default metadata forms" version="5.1.9">
  <!-- Project-wide values applied to every recording. -->
  <Form name="project">
    <Title>Default Project Form</Title>
    <Description>This is the Noctivagrant built-in default project form</Description>
    <Group>
      <Heading>Name your batch</Heading>
      <Description>A short name that tells this batch apart from others in tables and queries.</Description>
      <Field><Key>QB|*BATCHLABEL</Key><Label>Batch label (nickname)</Label></Field>
    </Group>
    <Group>
      <Heading>Notes</Heading>
      <Description>Free text kept with every recording of the batch.</Description>
      <Field><Key>Note</Key></Field>
    </Group>
    <Group>
      <Heading>Privacy</Heading>
      <Description>Who may see the records of this batch once they are imported.</Description>
      <Field type="integer">
        <Key>QB|*ACCESS</Key>
        <Label>Access</Label>
        <Description>Private records are seen by your organisation only; public records by everybody.</Description>
        <Default>0</Default>
        <Select>
          <Option value="0">Private</Option>
          <Option value="1">Public</Option>
        </Select>
      </Field>
    </Group>
    <Group>
      <Heading>Licensing</Heading>
      <Description>What others may do with the recordings; a recording that already names these keeps its own.</Description>
      <Field inherit="true">
        <Key>QB|Copyright</Key>
        <Label>Copyright</Label>
        <Description>The holder of the copyright in the recordings.</Description>
      </Field>
      <Field inherit="true">
        <Key>QB|Attribution</Key>
        <Label>Attribution</Label>
        <Description>How users of the recordings are to credit them.</Description>
      </Field>
      <Field inherit="true">
        <Key>QB|License</Key>
        <Label>License Type</Label>
        <Description>The licence under which the recordings may be used.</Description>
        <Default>None</Default>
        <Select>
          <Option value="None">Private - No License or access granted</Option>
          <Option value="Public">Public Domain</Option>
          <Option value="CC BY">CC Attribution</Option>
          <Option value="CC BY-SA">CC Attribution ShareALike</Option>
          <Option value="CC BY-NC">CC Attribution NonCommercial</Option>
          <Option value="CC BY-ND">CC Attribution NoDerivs</Option>
          <Option value="CC BY-NC-SA">CC Attribution NonCommercial ShareALike</Option>
          <Option value="CC BY-NC-ND">CC Attribution NonCommercial NoDerivs</Option>
        </Select>
      </Field>
    </Group>
  </Form>
  <!-- Columns of meta.csv: one row per recording. -->
  <Form name="meta.csv">
    <Field><Key>QB|*INDIR</Key><Label>INDIR</Label></Field>
    <Field><Key>QB|*FOLDER</Key><Label>FOLDER</Label></Field>
    <Field><Key>QB|*INFILE</Key><Label>IN FILE</Label></Field>
    <Field type="float"><Key>Length</Key><Label>DURATION</Label><Units>s</Units></Field>
    <Field type="date"><Key>Timestamp</Key><SubKey>date</SubKey><Label>DATE</Label></Field>
    <Field type="time"><Key>Timestamp</Key><SubKey>time</SubKey><Label>TIME</Label></Field>
    <Field type="integer"><Key>Timestamp</Key><SubKey>hour</SubKey><Label>HOUR</Label></Field>
    <Field type="date"><Key>Timestamp</Key><SubKey>date-12</SubKey><Label>DATE-12</Label></Field>
    <Field type="time"><Key>Timestamp</Key><SubKey>time-12</SubKey><Label>TIME-12</Label></Field>
    <Field type="integer"><Key>Timestamp</Key><SubKey>hour-12</SubKey><Label>HOUR-12</Label></Field>
    <Field type="float"><Key>Loc Position</Key><SubKey>0</SubKey><Label>LATITUDE</Label><Units>deg</Units></Field>
    <Field type="float"><Key>Loc Position</Key><SubKey>1</SubKey><Label>LONGITUDE</Label><Units>deg</Units></Field>
    <Field><Key>Model</Key><Label>MODEL</Label></Field>
    <Field><Key>Serial</Key><Label>SERIAL NO</Label></Field>
    <Field><Key>Firmware Version</Key><Label>FIRMWARE</Label></Field>
    <Field><Key>QB|Cricketbox|Prefix</Key><Label>PREFIX</Label></Field>
    <Field><Key>Note</Key><Label>NOTES</Label></Field>
    <Field><Key>Species Auto ID</Key><Label>AUTO ID</Label></Field>
    <Field type="integer"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{pulses}</SubKey><Label>PULSES</Label></Field>
    <Field type="integer"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{matching}</SubKey><Label>MATCHING</Label></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{match ratio}</SubKey><Label>MATCH RATIO</Label></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{score}</SubKey><Label>MARGIN</Label></Field>
    <Field type="integer"><Key>QB|*1</Key><Label>FILES</Label><Default>1</Default></Field>
    <Field><Key>Species Manual ID</Key><Label>MANUAL ID</Label></Field>
    <Field><Key>QB|*ORGID</Key><Label>ORGID</Label></Field>
    <Field><Key>QB|*USERID</Key><Label>USERID</Label></Field>
    <Field><Key>QB|*REVIEWORGID</Key><Label>REVIEW ORGID</Label></Field>
    <Field><Key>QB|*REVIEWUSERID</Key><Label>REVIEW USERID</Label></Field>
    <Field><Key>QB|*INPATHMD5</Key><Label>INPATHMD5</Label></Field>
  </Form>
  <!-- Columns of the ID table: one row per detection with an identification. -->
  <Form name="autoid.csv">
    <Field><Key>QB|*INDIR</Key><Label>INDIR</Label></Field>
    <Field><Key>QB|*OUTDIR</Key><Label>OUTDIR</Label></Field>
    <Field><Key>QB|*FOLDER</Key><Label>FOLDER</Label></Field>
    <Field><Key>QB|*INFILE</Key><Label>IN FILE</Label></Field>
    <Field type="integer"><Key>QB|*CHANNEL</Key><Label>CHANNEL</Label></Field>
    <Field type="float"><Key>QB|*OFFSET</Key><Label>OFFSET</Label><Units>s</Units></Field>
    <Field type="float"><Key>Length</Key><Label>DURATION</Label><Units>s</Units></Field>
    <Field><Key>QB|*OUTFILEFS</Key><Label>OUT FILE FS</Label></Field>
    <Field><Key>QB|*OUTFILEZC</Key><Label>OUT FILE ZC</Label></Field>
    <Field type="date"><Key>Timestamp</Key><SubKey>date</SubKey><Label>DATE</Label></Field>
    <Field type="time"><Key>Timestamp</Key><SubKey>time</SubKey><Label>TIME</Label></Field>
    <Field type="integer"><Key>Timestamp</Key><SubKey>hour</SubKey><Label>HOUR</Label></Field>
    <Field type="date"><Key>Timestamp</Key><SubKey>date-12</SubKey><Label>DATE-12</Label></Field>
    <Field type="time"><Key>Timestamp</Key><SubKey>time-12</SubKey><Label>TIME-12</Label></Field>
    <Field type="integer"><Key>Timestamp</Key><SubKey>hour-12</SubKey><Label>HOUR-12</Label></Field>
    <Field><Key>Species Auto ID</Key><Label>AUTO ID</Label></Field>
    <Field type="integer"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{pulses}</SubKey><Label>PULSES</Label></Field>
    <Field type="integer"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{matching}</SubKey><Label>MATCHING</Label></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{match ratio}</SubKey><Label>MATCH RATIO</Label></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{score}</SubKey><Label>MARGIN</Label></Field>
    <Field><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{alternates}[0]</SubKey><Label>ALTERNATE 1</Label></Field>
    <Field><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{alternates}[1]</SubKey><Label>ALTERNATE 2</Label></Field>
    <Field type="integer"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{pulses}</SubKey><Label>N</Label></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Fc}</SubKey><Label>Fc</Label><Units>kHz</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Sc}</SubKey><Label>Sc</Label><Units>OPS</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Dur}</SubKey><Label>Dur</Label><Units>ms</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Fmax}</SubKey><Label>Fmax</Label><Units>kHz</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Fmin}</SubKey><Label>Fmin</Label><Units>kHz</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Fmean}</SubKey><Label>Fmean</Label><Units>kHz</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{TBC}</SubKey><Label>TBC</Label><Units>ms</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Fk}</SubKey><Label>Fk</Label><Units>kHz</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Tk}</SubKey><Label>Tk</Label><Units>ms</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{S1}</SubKey><Label>S1</Label><Units>OPS</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Tc}</SubKey><Label>Tc</Label><Units>ms</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Qual}</SubKey><Label>Qual</Label><Units>%</Units></Field>
    <Field type="integer"><Key>QB|*1</Key><Label>FILES</Label><Default>1</Default></Field>
    <Field><Key>Species Manual ID</Key><Label>MANUAL ID</Label></Field>
    <Field><Key>QB|*ORGID</Key><Label>ORGID</Label></Field>
    <Field><Key>QB|*USERID</Key><Label>USERID</Label></Field>
    <Field><Key>QB|*REVIEWORGID</Key><Label>REVIEW ORGID</Label></Field>
    <Field><Key>QB|*REVIEWUSERID</Key><Label>REVIEW USERID</Label></Field>
    <Field><Key>QB|*INPATHMD5</Key><Label>INPATHMD5</Label></Field>
    <Field><Key>QB|*OUTPATHMD5FS</Key><Label>OUTPATHMD5FS</Label></Field>
    <Field><Key>QB|*OUTPATHMD5ZC</Key><Label>OUTPATHMD5ZC</Label></Field>
  </Form>
  <!-- Columns of cluster.csv: one row per clustered vocalisation. -->
  <Form name="cluster.csv">
    <Field><Key>QB|*INDIR</Key><Label>INDIR</Label></Field>
    <Field><Key>QB|*FOLDER</Key><Label>FOLDER</Label></Field>
    <Field><Key>QB|*INFILE</Key><Label>IN FILE</Label></Field>
    <Field type="integer"><Key>QB|*CHANNEL</Key><Label>CHANNEL</Label></Field>
    <Field type="float"><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{offset}</SubKey><Label>OFFSET</Label><Units>s</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{duration}</SubKey><Label>DURATION</Label><Units>s</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{fMin}</SubKey><Label>Fmin</Label><Units>Hz</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{fMean}</SubKey><Label>Fmean</Label><Units>Hz</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{fMax}</SubKey><Label>Fmax</Label><Units>Hz</Units></Field>
    <Field type="date"><Key>Timestamp</Key><SubKey>date</SubKey><Label>DATE</Label></Field>
    <Field type="time"><Key>Timestamp</Key><SubKey>time</SubKey><Label>TIME</Label></Field>
    <Field type="integer"><Key>Timestamp</Key><SubKey>hour</SubKey><Label>HOUR</Label></Field>
    <Field type="date"><Key>Timestamp</Key><SubKey>date-12</SubKey><Label>DATE-12</Label></Field>
    <Field type="time"><Key>Timestamp</Key><SubKey>time-12</SubKey><Label>TIME-12</Label></Field>
    <Field type="integer"><Key>Timestamp</Key><SubKey>hour-12</SubKey><Label>HOUR-12</Label></Field>
    <Field><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{cluster}[0]</SubKey><Label>TOP1MATCH</Label></Field>
    <Field type="float"><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{distance}[0]</SubKey><Label>TOP1DIST</Label></Field>
    <Field><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{cluster}[1]</SubKey><Label>TOP2MATCH</Label></Field>
    <Field type="float"><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{distance}[1]</SubKey><Label>TOP2DIST</Label></Field>
    <Field><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{cluster}[2]</SubKey><Label>TOP3MATCH</Label></Field>
    <Field type="float"><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{distance}[2]</SubKey><Label>TOP3DIST</Label></Field>
    <Field type="integer"><Key>QB|*1</Key><Label>VOCALIZATIONS</Label><Default>1</Default></Field>
    <Field><Key>Species Manual ID</Key><Label>MANUAL ID</Label></Field>
    <Field><Key>QB|*ORGID</Key><Label>ORGID</Label></Field>
    <Field><Key>QB|*USERID</Key><Label>USERID</Label></Field>
    <Field><Key>QB|*REVIEWORGID</Key><Label>REVIEW ORGID</Label></Field>
    <Field><Key>QB|*REVIEWUSERID</Key><Label>REVIEW USERID</Label></Field>
    <Field><Key>QB|*INPATHMD5</Key><Label>INPATHMD5</Label></Field>
  </Form>
  <!-- Columns of batch rows printed by queries. -->
  <Form name="batch.csv">
    <Field><Key>QB|*BATCHLABEL</Key><Label>Batch Label</Label></Field>
    <Field type="datetime"><Key>QB|*TIMESTAMP</Key><Label>Timestamp</Label><Default>now</Default></Field>
    <Field type="integer"><Key>QB|*BATCHRECORDSBYTES</Key><Label>Size</Label><Units>bytes</Units></Field>
    <Field type="integer"><Key>QB|*BATCHRECORDSRECORDINGS</Key><Label>N Recordings</Label></Field>
    <Field type="integer"><Key>QB|*BATCHRECORDSAUTOIDS</Key><Label>N Auto IDs</Label></Field>
    <Field type="integer"><Key>QB|*BATCHRECORDSCLUSTERS</Key><Label>N Clusters</Label></Field>
    <Field><Key>QB|Noctivagrant|Version</Key><Label>Noctivagrant Version</Label></Field>
    <Field><Key>QB|*INDIR</Key><Label>Input Directory</Label></Field>
    <Field><Key>QB|*OUTDIR</Key><Label>Output Directory</Label></Field>
    <Field><Key>QB|*INDRIVELABEL</Key><Label>Input Drive Label</Label></Field>
    <Field><Key>QB|*OUTDRIVELABEL</Key><Label>Output Drive Label</Label></Field>
    <Field><Key>QB|Noctivagrant|Classifier|Version</Key><Label>Classifier Version</Label></Field>
    <Field type="json"><Key>QB|Noctivagrant|Classifier|Settings</Key><Label>Classifier Settings</Label></Field>
    <Field type="json"><Key>QB|Noctivagrant|Cluster|Settings</Key><Label>Cluster Settings</Label></Field>
    <Field type="json"><Key>QB|Noctivagrant|Noise|Settings</Key><Label>Noise Settings</Label></Field>
    <Field><Key>Note</Key><Label>Notes</Label></Field>
    <Field><Key>QB|*ORGID</Key><Label>ORGID</Label></Field>
    <Field><Key>QB|*USERID</Key><Label>USERID</Label></Field>
    <Field><Key>QB|*BATCHFINGERPRINT</Key><Label>Fingerprint</Label></Field>
  </Form>
  <!-- Database forms: their display names are the column names of the tables.
       A forms file adds its own columns inside a form's OTHER group. -->
  <Form name="nv_profiles">
    <Field><Key>QB|Copyright</Key><Label>Copyright</Label></Field>
    <Field><Key>QB|Attribution</Key><Label>Attribution</Label></Field>
    <Field><Key>QB|License</Key><Label>License Type</Label></Field>
    <Field type="float"><Key>Filter HP</Key><Units>kHz</Units></Field>
    <Field type="float"><Key>Filter LP</Key><Units>kHz</Units></Field>
    <Field><Key>Firmware Version</Key></Field>
    <Field><Key>Hardware Version</Key></Field>
    <Field><Key>Make</Key></Field>
    <Field><Key>Model</Key></Field>
    <Field type="integer"><Key>Samplerate</Key></Field>
    <Field><Key>Serial</Key></Field>
    <Field type="integer"><Key>TE</Key></Field>
    <Field><Key>QB|Cricketbox|Prefix</Key><Label>Prefix</Label></Field>
    <Field><Key>QB|Cricketbox|Audio settings</Key><SubKey>[0]{mic}</SubKey><Label>Mic0</Label></Field>
    <Field><Key>QB|Cricketbox|Audio settings</Key><SubKey>[1]{mic}</SubKey><Label>Mic1</Label></Field>
    <Field type="float"><Key>QB|Cricketbox|Audio settings</Key><SubKey>[0]{gain}</SubKey><Label>Gain 0</Label><Units>dB</Units></Field>
    <Field type="float"><Key>QB|Cricketbox|Audio settings</Key><SubKey>[0]{hpf}</SubKey><Label>HPF 0</Label><Units>Hz</Units></Field>
    <Field type="float"><Key>QB|Cricketbox|Audio settings</Key><SubKey>[0]{trig level}</SubKey><Label>Trig Level 0</Label><Units>dB</Units></Field>
    <Field type="float"><Key>QB|Cricketbox|Audio settings</Key><SubKey>[0]{trig window}</SubKey><Label>Trig Window 0</Label><Units>s</Units></Field>
    <Field type="float"><Key>QB|Cricketbox|Audio settings</Key><SubKey>[0]{trig max len}</SubKey><Label>Trig Max Len 0</Label><Units>s</Units></Field>
    <Field type="float"><Key>QB|Cricketbox|Audio settings</Key><SubKey>[0]{trig min freq}</SubKey><Label>Trig Min Freq 0</Label><Units>Hz</Units></Field>
    <Field type="float"><Key>QB|Cricketbox|Audio settings</Key><SubKey>[0]{trig max freq}</SubKey><Label>Trig Max Freq 0</Label><Units>Hz</Units></Field>
    <Field type="float"><Key>QB|Cricketbox|Audio settings</Key><SubKey>[0]{trig min dur}</SubKey><Label>Trig Min Dur 0</Label><Units>s</Units></Field>
    <Field type="float"><Key>QB|Cricketbox|Audio settings</Key><SubKey>[0]{trig max dur}</SubKey><Label>Trig Max Dur 0</Label><Units>s</Units></Field>
    <Field type="float"><Key>QB|Cricketbox|Audio settings</Key><SubKey>[1]{gain}</SubKey><Label>Gain 1</Label><Units>dB</Units></Field>
    <Field type="float"><Key>QB|Cricketbox|Audio settings</Key><SubKey>[1]{hpf}</SubKey><Label>HPF 1</Label><Units>Hz</Units></Field>
    <Field type="float"><Key>QB|Cricketbox|Audio settings</Key><SubKey>[1]{trig level}</SubKey><Label>Trig Level 1</Label><Units>dB</Units></Field>
    <Field type="float"><Key>QB|Cricketbox|Audio settings</Key><SubKey>[1]{trig window}</SubKey><Label>Trig Window 1</Label><Units>s</Units></Field>
    <Field type="float"><Key>QB|Cricketbox|Audio settings</Key><SubKey>[1]{trig max len}</SubKey><Label>Trig Max Len 1</Label><Units>s</Units></Field>
    <Field type="float"><Key>QB|Cricketbox|Audio settings</Key><SubKey>[1]{trig min freq}</SubKey><Label>Trig Min Freq 1</Label><Units>Hz</Units></Field>
    <Field type="float"><Key>QB|Cricketbox|Audio settings</Key><SubKey>[1]{trig max freq}</SubKey><Label>Trig Max Freq 1</Label><Units>Hz</Units></Field>
    <Field type="float"><Key>QB|Cricketbox|Audio settings</Key><SubKey>[1]{trig min dur}</SubKey><Label>Trig Min Dur 1</Label><Units>s</Units></Field>
    <Field type="float"><Key>QB|Cricketbox|Audio settings</Key><SubKey>[1]{trig max dur}</SubKey><Label>Trig Max Dur 1</Label><Units>s</Units></Field>
    <Field><Key>QB|Cricketbox|Compression</Key><Label>Compression</Label></Field>
    <Group><Heading>OTHER</Heading></Group>
  </Form>
  <Form name="nv_recordings">
    <Field type="integer"><Key>QB|*ACCESS</Key><Label>ACCESS</Label></Field>
    <Field><Key>QB|*PATH</Key><Label>Path</Label></Field>
    <Field><Key>QB|*DRIVELABEL</Key><Label>Drive Label</Label></Field>
    <Field><Key>QB|*FILE</Key><Label>File</Label></Field>
    <Field><Key>QB|*FINGERPRINT</Key><Label>Fingerprint</Label></Field>
    <Field type="integer"><Key>QB|*INPATHID</Key><Label>INPATHID</Label></Field>
    <Field type="integer"><Key>QB|*PROFILEID</Key><Label>PROFILEID</Label></Field>
    <Field type="integer"><Key>QB|*NOTEID</Key><Label>NOTEID</Label></Field>
    <Field type="float"><Key>Humidity</Key><Units>%</Units></Field>
    <Field type="float"><Key>Length</Key><Units>s</Units></Field>
    <Field type="float"><Key>Loc Accuracy</Key><Units>deg</Units></Field>
    <Field type="float"><Key>Loc Elevation</Key><Units>m</Units></Field>
    <Field type="float"><Key>Loc Position</Key><SubKey>0</SubKey><Label>Latitude</Label><Units>deg</Units></Field>
    <Field type="float"><Key>Loc Position</Key><SubKey>1</SubKey><Label>Longitude</Label><Units>deg</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|GPS Fuzz</Key><Label>GPS Fuzz</Label><Units>deg</Units></Field>
    <Field><Key>Original Filename</Key></Field>
    <Field type="float"><Key>Temperature Ext</Key><Units>C</Units></Field>
    <Field type="float"><Key>Temperature Int</Key><Units>C</Units></Field>
    <Field type="datetime"><Key>Timestamp</Key></Field>
    <Field type="json"><Key>QB|Noctivagrant|Noise|Statistics</Key><Label>Noise Statistics</Label></Field>
    <Group><Heading>OTHER</Heading></Group>
  </Form>
  <Form name="nv_autoids">
    <Field type="integer"><Key>QB|*ACCESS</Key><Label>ACCESS</Label></Field>
    <Field type="integer"><Key>QB|*INPATHID</Key><Label>INPATHID</Label></Field>
    <Field type="integer"><Key>QB|*OUTPATHIDFS</Key><Label>OUTPATHIDFS</Label></Field>
    <Field type="integer"><Key>QB|*OUTPATHIDZC</Key><Label>OUTPATHIDZC</Label></Field>
    <Field type="integer"><Key>QB|*CHANNEL</Key><Label>Channel</Label></Field>
    <Field type="float"><Key>QB|*OFFSET</Key><Label>Offset</Label><Units>s</Units></Field>
    <Field type="float"><Key>Length</Key><Label>Duration</Label><Units>s</Units></Field>
    <Field type="datetime"><Key>Timestamp</Key></Field>
    <Field><Key>Species Auto ID</Key></Field>
    <Field type="integer"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{pulses}</SubKey><Label>Pulses</Label></Field>
    <Field type="integer"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{matching}</SubKey><Label>Matching</Label></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{match ratio}</SubKey><Label>Match Ratio</Label></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{score}</SubKey><Label>Margin</Label></Field>
    <Field><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{alternates}[0]</SubKey><Label>Alternate 1</Label></Field>
    <Field><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{alternates}[1]</SubKey><Label>Alternate 2</Label></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Fc}</SubKey><Label>Fc</Label><Units>kHz</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Sc}</SubKey><Label>Sc</Label><Units>OPS</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Dur}</SubKey><Label>Dur</Label><Units>ms</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Fmax}</SubKey><Label>Fmax</Label><Units>kHz</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Fmin}</SubKey><Label>Fmin</Label><Units>kHz</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Fmean}</SubKey><Label>Fmean</Label><Units>kHz</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{TBC}</SubKey><Label>TBC</Label><Units>ms</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Fk}</SubKey><Label>Fk</Label><Units>kHz</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Tk}</SubKey><Label>Tk</Label><Units>ms</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{S1}</SubKey><Label>S1</Label><Units>OPS</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Tc}</SubKey><Label>Tc</Label><Units>s</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Classifier|Statistics</Key><SubKey>{Qual}</SubKey><Label>Qual</Label><Units>%</Units></Field>
    <Group><Heading>OTHER</Heading></Group>
  </Form>
  <Form name="nv_clusters">
    <Field type="integer"><Key>QB|*ACCESS</Key><Label>ACCESS</Label></Field>
    <Field type="integer"><Key>QB|*INPATHID</Key><Label>INPATHID</Label></Field>
    <Field type="integer"><Key>QB|*CHANNEL</Key><Label>Channel</Label></Field>
    <Field type="float"><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{offset}</SubKey><Label>Offset</Label><Units>s</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{duration}</SubKey><Label>Duration</Label><Units>s</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{fMin}</SubKey><Label>Fmin</Label><Units>Hz</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{fMean}</SubKey><Label>Fmean</Label><Units>Hz</Units></Field>
    <Field type="float"><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{fMax}</SubKey><Label>Fmax</Label><Units>Hz</Units></Field>
    <Field type="datetime"><Key>Timestamp</Key><Label>Timestamp</Label></Field>
    <Field><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{cluster}[0]</SubKey><Label>Top 1 Match</Label></Field>
    <Field type="float"><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{distance}[0]</SubKey><Label>Top 1 Distance</Label></Field>
    <Field><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{cluster}[1]</SubKey><Label>Top 2 Match</Label></Field>
    <Field type="float"><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{distance}[1]</SubKey><Label>Top 2 Distance</Label></Field>
    <Field><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{cluster}[2]</SubKey><Label>Top 3 Match</Label></Field>
    <Field type="float"><Key>QB|Noctivagrant|Cluster|Statistics</Key><SubKey>{distance}[2]</SubKey><Label>Top 3 Distance</Label></Field>
    <Group><Heading>OTHER</Heading></Group>
  </Form>
  <Form name="nv_batches">
    <Field type="integer"><Key>QB|*ACCESS</Key><Label>ACCESS</Label></Field>
    <Field><Key>QB|*BATCHFINGERPRINT</Key><Label>Fingerprint</Label></Field>
    <Field type="integer"><Key>QB|*BATCHRECORDSBYTES</Key><Label>Size</Label><Units>bytes</Units></Field>
    <Field type="integer"><Key>QB|*BATCHRECORDSRECORDINGS</Key><Label>Recording Records</Label></Field>
    <Field type="integer"><Key>QB|*BATCHRECORDSAUTOIDS</Key><Label>Auto ID Records</Label></Field>
    <Field type="integer"><Key>QB|*BATCHRECORDSCLUSTERS</Key><Label>Cluster Records</Label></Field>
    <Field><Key>QB|*BATCHLABEL</Key><Label>Batch Label</Label></Field>
    <Field type="datetime"><Key>QB|*TIMESTAMP</Key><Label>Timestamp</Label><Default>now</Default></Field>
    <Field><Key>QB|Noctivagrant|Version</Key><Label>Noctivagrant Version</Label></Field>
    <Field><Key>QB|*INDIR</Key><Label>Input Directory</Label></Field>
    <Field><Key>QB|*OUTDIR</Key><Label>Output Directory</Label></Field>
    <Field><Key>QB|*INDRIVELABEL</Key><Label>Input Drive Label</Label></Field>
    <Field><Key>QB|*OUTDRIVELABEL</Key><Label>Output Drive Label</Label></Field>
    <Field><Key>QB|Noctivagrant|Classifier|Version</Key><Label>Classifier Version</Label></Field>
    <Field type="json"><Key>QB|Noctivagrant|Classifier|Settings</Key><Label>Classifier Settings</Label></Field>
    <Field type="json"><Key>QB|Noctivagrant|Cluster|Settings</Key><Label>Cluster Settings</Label></Field>
    <Field type="json"><Key>QB|Noctivagrant|Noise|Settings</Key><Label>Noise Settings</Label></Field>
    <Field type="integer"><Key>QB|*NOTEID</Key><Label>NOTEID</Label></Field>
    <Group><Heading>OTHER</Heading></Group>
  </Form>
  <Form name="nv_reviews">
    <Field type="integer"><Key>QB|*ACCESS</Key><Label>ACCESS</Label></Field>
    <Field type="datetime"><Key>QB|*TIMESTAMP</Key><Label>Timestamp</Label><Default>now</Default></Field>
    <Field type="integer"><Key>QB|*PATHID</Key><Label>PATHID</Label></Field>
    <Field type="integer"><Key>QB|*CHANNEL</Key><Label>Channel</Label></Field>
    <Field type="float"><Key>QB|*OFFSET</Key><Label>Offset</Label><Units>s</Units></Field>
    <Field type="float"><Key>Length</Key><Label>Duration</Label><Units>s</Units></Field>
    <Field><Key>Species Manual ID</Key></Field>
    <Group><Heading>OTHER</Heading></Group>
  </Form>

</MetaForms>
)XML";

}  // namespace

// Returns a pointer to the static array itself, not a copy. The pointer stays valid for the whole
// run of the program, and callers must neither free it nor write through it. The text is
// NUL-terminated because initialising a char array from a string literal stores the terminator
// too. Callers that need the size without scanning for the NUL should use DefaultMetaFormsLength.
const char *DefaultMetaFormsText() { return kText; }

// sizeof on the array counts every stored byte, including the terminating NUL that the literal
// adds, so subtracting 1 gives the length of the text alone. For example, an array initialised
// from "ab" has sizeof 3, and this expression would give 2. The value is fixed when the program is
// compiled, with no strlen scan at run time. It counts bytes, not characters: any multi-byte UTF-8
// character adds more than one to the total. Editing the XML above changes this value
// automatically, so no separate length needs to be kept in step with the text.
size_t DefaultMetaFormsLength() { return sizeof(kText) - 1; }
