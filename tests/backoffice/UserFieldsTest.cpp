/*
 * Checks how TSelection turns human-readable expressions into SQL. Braced captions such as
 * {Band.Column} become the matching column's expression, TABLE_ALIAS(expr) becomes the table alias
 * of a plain column, and bracketed caption paths such as [Группа->Наименование] follow foreign
 * keys into joins on "__Dict" aliases. Each test builds a Fixture: a three-table schema loaded
 * from XML (goods to group to kind) and a selection over tbGoods with three captioned columns. The
 * tests then compare the SQL text, the left joins and the exception messages. User fields loaded
 * from XML become temporary columns and joins, which removeTempElements drops again.
 */
#include <gtest/gtest.h>

#include <functional>

#include "backoffice/UserFields.h"
#include "platform/Exception.h"

namespace {

// Runs f and returns the message of any Exception it throws, or a fixed marker when nothing is
// thrown. A success and a failure can then be compared with one EXPECT_EQ. Other exception types
// are not caught.
QString errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.message();
  }
  return QStringLiteral("<no error>");
}

// Builds one <fields> element in which only the name, the caption and the key flag vary. A key
// field gets isKeyField 1.
QString field(const char* name, const char* caption, bool key = false) {
  return QStringLiteral(
             "<fields><name>%1</name><caption>%2</caption><type>4</type><notNull>0</notNull>"
             "<precision>0</precision><scale>0</scale><unique>0</unique><defaultValue/>"
             "<identity>0</identity><isKeyField>%3</isKeyField><guiType/></fields>")
      .arg(QString::fromUtf8(name), QString::fromUtf8(caption), key ? "1" : "0");
}

// The first arg call fills %1 and %2 with the two strings, because the multi-argument QString::arg
// overload takes only strings. The later calls fill %3 with the integer id and %4 with the body.
QString table(const char* name, const char* caption, int id, const QString& body) {
  return QStringLiteral(
             "<table><name>%1</name><caption>%2</caption><tableType>1</tableType><table_id>%3"
             "</table_id><isSynchronized>0</isSynchronized><isUserTable>0</isUserTable>"
             "<isExternal>0</isExternal><dbGenerator/><hasHistoryTable>0</hasHistoryTable>%4</"
             "table>")
      .arg(QString::fromUtf8(name), QString::fromUtf8(caption))
      .arg(id)
      .arg(body);
}

// The constraint is named "fk_" plus the field and always points at the "id" field of the
// referenced table.
QString fk(const char* field, const char* ref) {
  return QStringLiteral(
             "<fkConstraints><name>fk_%1</name><fields>%1</fields><refTable>%2</refTable>"
             "<refFields>id</refFields></fkConstraints>")
      .arg(QString::fromUtf8(field), QString::fromUtf8(ref));
}

// Goods belong to a group; a group has a kind.
struct Fixture {
  TDatabaseStructure db;
  // Constructed from db, so it must stay declared after db: members are initialised in declaration
  // order.
  TDatabaseSchemaLookup lookup{db};
  TSelection s;
  Fixture() {
    // Every name, caption and table below is one that the tests' braces, brackets and paths refer
    // to. The captions in Russian are what bracketed paths match.
    db.loadFromXML(
        QStringLiteral("<db>") +
        table("tbGoods", "Товары", 1,
              field("id", "", true) + field("name", "Наименование") + field("group_id", "Группа") +
                  field("price", "Цена") + fk("group_id", "tbGroup")) +
        table("tbGroup", "Группы", 2,
              field("id", "", true) + field("name", "Наименование") + field("kind_id", "Вид") +
                  fk("kind_id", "tbKind")) +
        table("tbKind", "Виды", 3, field("id", "", true) + field("name", "Наименование")) +
        QStringLiteral("</db>"));
    // Paths and captions are resolved through the schema, so it is set before any translation.
    s.schema = &lookup;
    s.from = "tbGoods G";
    // Band and column caption together form "Goods.Price". G.name below gets only a column
    // caption, so it is reached as {Name}. G.qty is not a field of tbGoods, yet {Goods.Qty} still
    // resolves, because braces map to the column's expression text.
    TSelectionColumn* c = s.addCol("G.price");
    c->bandCaption = "Goods";
    c->columnCaption = "Price";
    c = s.addCol("G.qty");
    c->bandCaption = "Goods";
    c->columnCaption = "Qty";
    s.addCol("G.name")->columnCaption = "Name";
  }
};

// These cases show that brace captions ignore case and the spaces around the dot, and that text
// inside quotes is never touched. An unknown caption stays as written when errors are off.
// TABLE_ALIAS is matched in any case, even across a line break before its parenthesis. With joins
// off (third argument false), a bracketed path becomes NULL.
TEST(HumanText, CaptionsTableAliasesAndPaths) {
  struct Case {
    QString text;
    QString sql;
  };
  const std::vector<Case> cases = {
      {"{Goods . Price} > 10", "G.price > 10"},
      {"'{Goods.Price}' = x", "'{Goods.Price}' = x"},
      {"{Goods.Price}{goods.qty}", "G.priceG.qty"},
      {"{ Name }+{Unknown}", "G.name+{Unknown}"},
      {"TABLE_ALIAS(G.price) + table_alias \n(G.name)", "G + G"},
      {"'TABLE_ALIAS(x)' || TABLE_ALIAS(G.qty)", "'TABLE_ALIAS(x)' || G"},
      {"TABLE_ALIAS(price) + {Name}", "TABLE_ALIAS(price) + G.name"},
      {"[Группа->Наименование] = 'x'", "NULL = 'x'"},
      {"'[a]' and [G|price]", "'[a]' and NULL"},
  };
  for (const Case& c : cases) {
    // Each case gets a new fixture, so the empty-joins check below holds for that case alone.
    Fixture f;
    EXPECT_EQ(f.s.humanTextToSQL(c.text, false, false), c.sql) << c.text.toStdString();
    EXPECT_TRUE(f.s.leftJoins().empty());
  }
}

TEST(HumanText, PathsAddTemporaryJoins) {
  Fixture f;
  // The first path joins tbGroup as tbGroup__Dict and then tbKind through kind_id. The last path
  // reuses tbGroup__Dict, so only two joins exist.
  EXPECT_EQ(
      f.s.humanTextToSQL("[Группа -> Вид->name] + [G|Цена] + [Группа->Наименование]", true, true),
      "tbKind__Dict.name + G.price + tbGroup__Dict.name");
  ASSERT_EQ(f.s.leftJoins().size(), 2u);
  // Index 1 is the kind table: its parent is the group's alias, joined on the group's foreign key
  // field.
  const TLeftJoin& j = f.s.leftJoins()[1];
  EXPECT_EQ(j.TableName, "tbKind");
  EXPECT_EQ(j.ParentTable, "tbGroup__Dict");
  EXPECT_EQ(j.ParentField, "kind_id");
  EXPECT_TRUE(j.isTemporary);
  // Joins added during translation are marked temporary, so this removes both.
  f.s.removeTempElements();
  EXPECT_TRUE(f.s.leftJoins().empty());
}

TEST(HumanText, ErrorTexts) {
  Fixture f;
  const std::vector<std::pair<QString, QString>> cases = {
      {"{ } > 1", "Не указано наименование колонки."},
      {"{Goods.Cost}", "Не найдена колонка \"Goods.Cost\"."},
      {"TABLE_ALIAS(price)", "Incorrect TABLE_ALIAS parameter."},
      {"TABLE_ALIAS x(G.price)", "TABLE_ALIAS parameter is not specified."},
      {"TABLE_ALIAS( )", "TABLE_ALIAS parameter is not specified."},
      {"TABLE_ALIAS(G.price", "TABLE_ALIAS parameter is not specified."},
      {"TABLE_ALIAS(upper(G.x))", "Column is not simple (GetColumnTable)."},
      {"[Группа->->name]", "Field caption is not specified."},
      {"[Цвет]", "Field \"Цвет\" not found for table \"Товары\"."},
      {"[X|name]", "Alias \"X\" not found (TSelection.getTableForAlias)."},
      {"[Цена->name]", "Field \"Цена\" has no foreign key for the next step of the path."},
  };
  // The lambda captures text through the init-capture &human because structured bindings cannot be
  // captured directly before C++20.
  for (const auto& [text, message] : cases)
    EXPECT_EQ(errorOf([&f, &human = text] { f.s.humanTextToSQL(human, true, true); }), message)
        << text.toStdString();
  // An empty caption is an error even when errors are not asked for; path
  // errors end the translation where it stands.
  EXPECT_EQ(errorOf([&] { f.s.humanTextToSQL("{}", false, false); }),
            "Не указано наименование колонки.");
  // The first path fails, so the whole text comes back unchanged, including the [name] that would
  // have resolved.
  EXPECT_EQ(f.s.humanTextToSQL("[Цвет] + [name]", false, true), "[Цвет] + [name]");
  // Here the resolvable path comes first and is translated. Translation then stops at [Цвет] and
  // keeps the rest as written.
  EXPECT_EQ(f.s.humanTextToSQL("[name] + [Цвет]", false, true), "G.name + [Цвет]");

  // No schema is set on this selection, so path translation fails on its first check.
  TSelection noTable;
  noTable.from = "tbGoods G";
  EXPECT_EQ(errorOf([&] { noTable.humanTextToSQL("[name]", true, true); }),
            "Table = nil (humanTextToSQL)");
  TJTable tb;
  // With a table set, the check that follows is on that table's client.
  noTable.SetTable(&tb);
  EXPECT_EQ(errorOf([&] { noTable.humanTextToSQL("[name]", true, true); }),
            "Table.JClient = nil (humanTextToSQL)");
}

TEST(UserFields, ExpandedIntoTemporaryColumnsAndCyclesRaise) {
  Fixture f;
  pugi::xml_document doc;
  // total refers to twice, and twice refers to a path, so expanding total takes two levels of
  // substitution.
  ASSERT_TRUE(doc.load_string(
      "<uf>"
      "<f><name>total</name><isFunction>0</isFunction><group>Calc</group><caption>Total</caption>"
      "<expression>{Goods.Price} * {Calc.Twice}</expression></f>"
      "<f><name>twice</name><isFunction>0</isFunction><group>Calc</group><caption>Twice</caption>"
      "<expression>{Goods.Qty} + {Goods.Qty} + [Группа->Наименование]</expression></f>"
      "</uf>"));
  f.s.loadUserFields(doc.document_element());
  // The expression of twice is inlined into total as written, with no parentheses added.
  EXPECT_EQ(f.s.getColumnValue("total"), "G.price * G.qty + G.qty + tbGroup__Dict.name");
  EXPECT_EQ(f.s.getColumnValue("twice"), "G.qty + G.qty + tbGroup__Dict.name");
  // completeCaption joins the group and the caption with a dot, giving the name the braces refer
  // to.
  EXPECT_EQ(f.s.getColumnByAlias("total")->completeCaption(), "Calc.Total");
  // Both fields reach the same path, yet a single join serves them.
  EXPECT_EQ(f.s.leftJoins().size(), 1u);
  f.s.removeTempElements();
  // User-field columns are temporary and leave together with the join.
  EXPECT_FALSE(f.s.hasColumn("total"));
  EXPECT_TRUE(f.s.leftJoins().empty());

  struct Case {
    const char* xml;
    QString message;
  };
  // The cases cover a field that refers to itself and two fields that refer to each other.
  // isFunction 1 is refused when loaded, while isFunction 2 is refused only when another field's
  // expression refers to it. An empty isFunction fails integer parsing, and a name equal to an
  // existing column alias ("price") is refused by addCol.
  const std::vector<Case> cases = {
      {"<uf><f><name>a</name><isFunction>0</isFunction><group>G</group><caption>A</caption>"
       "<expression>{G.A} + 1</expression></f></uf>",
       "Поле \"G.A\" ссылается само на себя."},
      {"<uf><f><name>a</name><isFunction>0</isFunction><group>G</group><caption>A</caption>"
       "<expression>{G.B}</expression></f>"
       "<f><name>b</name><isFunction>0</isFunction><group>G</group><caption>B</caption>"
       "<expression>{G.A}</expression></f></uf>",
       "Поля \"G.A\", \"G.B\" циклически зависят друг от друга."},
      {"<uf><f><name>a</name><isFunction>1</isFunction><group>G</group><caption>A</caption>"
       "<expression>1</expression></f></uf>",
       "Feature is not implemented (TSelection.loadUserFields)."},
      {"<uf><f><name>a</name><isFunction>0</isFunction><group>G</group><caption>A</caption>"
       "<expression>{G.B}</expression></f>"
       "<f><name>b</name><isFunction>2</isFunction><group>G</group><caption>B</caption>"
       "<expression>1</expression></f></uf>",
       "Feature is not implemented (TSelection.humanTextToSQL)."},
      {"<uf><f><name>a</name><isFunction></isFunction></f></uf>",
       "'' is not a valid integer value"},
      {"<uf><f><name>price</name><isFunction>0</isFunction><expression>1</expression></f></uf>",
       "Column \"price\" already exists (TSelection.addCol)."},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, since a failed load may leave columns behind.
    Fixture g;
    pugi::xml_document d;
    ASSERT_TRUE(d.load_string(c.xml));
    EXPECT_EQ(errorOf([&] { g.s.loadUserFields(d.document_element()); }), c.message) << c.xml;
  }
}

TEST(HumanText, IdentifiersAndDependences) {
  // Whitespace, including CR and LF, is dropped around "." and "->" and trimmed at both ends.
  EXPECT_EQ(TSelection::formatHumanIdentifier("  Goods \r\n .  Group  ->   Name "),
            "Goods.Group->Name");
  QStringList deps{"x"};
  // Captions are appended to the existing list without clearing it. Duplicates are kept, spaces
  // around the dot are removed, and braces inside quotes are skipped.
  TSelection::extractDependences("{A} + {A . B} + '{C}' + {A}", deps);
  EXPECT_EQ(deps, QStringList({"x", "A", "A.B", "A"}));
}

}  // namespace
